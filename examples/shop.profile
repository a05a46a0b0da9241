# A profile for `bridge sync`, against the local sandbox server on its default port:
#
#     sqlite3 shop.db < shop.sql
#     SHOP_PASSWORD=... bridge sync --profile shop.profile
#
# Paths are relative to this file. The password is never kept here. Every
# download is kept in the journal (${XDG_STATE_HOME:-~/.local/state}/orlivex)
# before it is written out; see docs/operators.md.
[server]
url = http://127.0.0.1:8765/     ; ends with '/'
merchant = M100
company = ACME
user = clerk
password-env = SHOP_PASSWORD     ; or: password-file = shop.password (mode 0600)
tries = 3                        ; a step that cannot connect is tried again
retry-wait = 2                   ; seconds before the second try, doubled after

[push]
database = shop.db               ; or odbc:Driver={PostgreSQL Unicode};Server=db;Database=shop;Uid=sync
; database-password-file = db.password  ; an ODBC database's password (or database-password-env)
; time-zone = UTC                ; the ODBC session's time zone for dates (default UTC)
kinds = customers, stock, prices, bills
; the default queries read shop.sql; for your own schema name the columns, in any order:
; stock.query = SELECT code AS icode, title AS name, brand AS make, notes AS description, list_price AS mrp, price, vat_rate AS tax, qty FROM items
; stock.skip-bad-rows = yes      ; send the good rows, list the bad ones (exit status 4)
part-size = 32767                ; rows per upload call at most

[pull]
orders = orders.csv
payments = payments.json
; orders.into = web_orders       ; also insert the orders into a table of shop.db
; orders.key = ORDERNO           ; an order whose ORDERNO the table holds is left alone
