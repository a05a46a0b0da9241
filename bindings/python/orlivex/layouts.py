"""The recordset each upload reads, built from dicts by the upload's column names.

The uploads read their recordset by position: the stock upload takes ICODE from
the first column, NAME from the second, and so on. A helper here takes each row
as a dict keyed by the column names the `bridge` host takes for that kind (in
any order, in any letter case) and puts every value where the upload reads
it, so a dict in another order cannot move a price into the tax:

    stock = orlivex.layouts.stock([
        {"icode": "X100", "name": "Bolt M6", "make": "Acme", "description": "zinc",
         "mrp": 0.50, "price": 0.40, "tax": 18.0, "qty": 250},
    ])
    bridge.SyncStock(stock)

A name the kind does not know, a name missing from a row, or one given twice
(`ICODE` and `icode`) raises ValueError naming it and the row; nothing is guessed.
"""

from . import recordset as _recordset


class Layout:
    """The named columns of one upload, in the positions it reads them.

    name: the kind (as the host's profile names it); upload: the Bridge method that
    takes the recordset; columns: the names in position order; unsent: the names the
    upload never reads, which a row may leave out (they are Null then)."""

    def __init__(self, name, upload, columns, unsent=()):
        self.name = name
        self.upload = upload
        self.columns = tuple(columns)
        self.unsent = tuple(unsent)
        self._position = {c: i for i, c in enumerate(self.columns)}
        assert len(self._position) == len(self.columns), "a column named twice"
        assert set(self.unsent) <= set(self.columns), "an unsent column not in the layout"

    def __repr__(self):
        return "orlivex.layouts.%s(%s)" % (self.name, ", ".join(self.columns))

    def table(self, rows):
        """The rows as lists of values in the upload's positions; raises ValueError
        for a row that lacks a column, has one the layout does not know or names
        one twice, TypeError for a row that is not a dict."""
        table = []
        for index, row in enumerate(rows):
            if not isinstance(row, dict):
                raise TypeError("orlivex.layouts.%s: rows[%d] is a %s, not a dict keyed by the "
                                "column names (%s)" % (self.name, index, type(row).__name__,
                                                       ", ".join(self.columns)))
            values = [None] * len(self.columns)
            given = {}  # position -> the key that gave it
            unknown, twice = [], []
            for key, value in row.items():
                where = self._position.get(key.lower()) if isinstance(key, str) else None
                if where is None:
                    unknown.append(key)
                elif where in given:
                    twice.append("%r and %r" % (given[where], key))
                else:
                    given[where] = key
                    values[where] = value
            missing = [c for i, c in enumerate(self.columns)
                       if i not in given and c not in self.unsent]
            if unknown or missing or twice:
                raise ValueError("orlivex.layouts.%s: rows[%d] %s (the %s columns: %s)" % (
                    self.name, index, "; ".join(
                        (["lacks " + ", ".join(missing)] if missing else []) +
                        (["has no column " + ", ".join(map(repr, unknown))] if unknown else []) +
                        (["names one column twice: " + ", ".join(twice)] if twice else [])),
                    self.name, ", ".join(self.columns)))
            table.append(values)
        return table

    def __call__(self, rows, types=None):
        """A new open recordset of `rows` (dicts by this layout's names) in the positions the
        upload reads, positioned on the first. types: optional {column: (field type, defined
        size)} by the layout's names; otherwise each column gets the type that holds its
        values, as in recordset_from_rows."""
        table = self.table(rows)
        by_name = {}
        for key, kind in (types or {}).items():
            name = key.lower() if isinstance(key, str) else key
            if name not in self._position:
                raise ValueError("orlivex.layouts.%s: types names no column %r (the %s "
                                 "columns: %s)" % (self.name, key, self.name,
                                                   ", ".join(self.columns)))
            by_name[name] = kind
        return _recordset.build(list(self.columns), table, by_name)


# The names and positions of the host's push kinds (host/session/kinds.cc), which the
# tests hold these to. Customers: email and balance sit where the upload skips.
customers = Layout("customers", "SyncCustomers",
                   ("custid", "name", "address1", "street", "town", "email", "phone", "mobile",
                    "vat", "credit_limit", "balance", "route", "price_level"),
                   unsent=("email", "balance"))
stock = Layout("stock", "SyncStock",
               ("icode", "name", "make", "description", "mrp", "price", "tax", "qty"))
prices = Layout("prices", "SyncPrice", ("level", "amount", "description"))
bills = Layout("bills", "SyncBills", ("custid", "billno", "bill_date", "amount"))

LAYOUTS = (customers, stock, prices, bills)

__all__ = ["Layout", "LAYOUTS", "customers", "stock", "prices", "bills"]
