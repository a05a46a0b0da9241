-- A small shop's master data, in the schema that `bridge push` reads by default.
--
--     sqlite3 shop.db < examples/shop.sql
--
-- A push takes the query's columns by name, in any order; the default queries
-- (host/session/kinds.cc) name these:
--   customers  custid, name, address1, street, town, phone, mobile, vat,
--              credit_limit, route, price_level (email and balance are never sent)
--   stock      icode, name, make, description, mrp, price, tax, qty
--   prices     level (sent as ITEM and as PRICELEVEL), amount, description
--   bills      custid (sent as CUSTID and as NAME), billno, bill_date, amount
-- An upload refuses a Null in any column it sends, so those columns are
-- NOT NULL here; street and town may be Null (ADDRESS2 joins them with a blank).

PRAGMA foreign_keys = ON;

CREATE TABLE price_levels (
    level       TEXT PRIMARY KEY,
    amount      REAL NOT NULL,
    description TEXT NOT NULL
);

CREATE TABLE customers (
    custid       TEXT PRIMARY KEY,
    name         TEXT NOT NULL,
    address1     TEXT NOT NULL DEFAULT '',
    street       TEXT,
    town         TEXT,
    email        TEXT,
    phone        TEXT NOT NULL DEFAULT '',
    mobile       TEXT NOT NULL DEFAULT '',
    vat          TEXT NOT NULL DEFAULT '',
    credit_limit REAL NOT NULL DEFAULT 0,
    balance      REAL NOT NULL DEFAULT 0,
    route        TEXT NOT NULL DEFAULT '',
    price_level  TEXT REFERENCES price_levels(level)
);

CREATE TABLE stock (
    icode       TEXT PRIMARY KEY,
    name        TEXT NOT NULL,
    make        TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    mrp         REAL NOT NULL,
    price       REAL NOT NULL,
    tax         REAL NOT NULL DEFAULT 0,
    qty         INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE bills (
    billno    TEXT PRIMARY KEY,
    custid    TEXT NOT NULL REFERENCES customers(custid),
    bill_date TEXT NOT NULL,  -- sent as it stands
    amount    REAL NOT NULL
);

INSERT INTO price_levels VALUES
    ('RETAIL', 0, 'Retail price'),
    ('TRADE', 5, 'Trade: 5% off'),
    ('WHOLESALE', 12.5, 'Wholesale: 12.5% off');

INSERT INTO customers VALUES
    ('C001', 'Anand General Stores', 'Shop 4, Market Yard', 'Station Road', 'Pune', 'anand@example.com',
     '020-2345678', '98220 12345', '27AAACA1234F1Z5', 50000, 1250.75, 'R1', 'TRADE'),
    ('C002', 'Bhatia & Sons', '12 Mall Road', NULL, 'Shimla', NULL,
     '', '98160 22222', '', 20000, 0, 'R2', 'RETAIL'),
    ('C003', 'Café Crème "Deli"', '7 <Harbour> Lane', 'Dock Street', NULL, NULL,
     '022-7654321', '', '27AAACC7777K1Z1', 0, -300, 'R1', NULL);

INSERT INTO stock VALUES
    ('A100', 'Basmati rice 5 kg', 'Kohinoor', 'Long grain', 899, 845.5, 5, 120),
    ('B200', 'Bolts & nuts M8', 'Tata', 'Box of 100', 250, 230, 18, 3000000000),
    ('C300', 'Green tea 100 g', 'Organic India', '', 180, 171, 12, 0),
    ('D400', 'Ghee 1 l', 'Amul', 'Cow ghee', 640, 615, 12, 48);

INSERT INTO bills VALUES
    ('B-1001', 'C001', '2024-03-01', 15230.5),
    ('B-1002', 'C002', '2024-03-02', 980),
    ('B-1003', 'C001', '2024-03-05', 4410.25);
