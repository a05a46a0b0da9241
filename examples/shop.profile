# A profile for `bridge sync`, against the local sandbox server on its default port:
#
#     sqlite3 shop.db < shop.sql
#     SHOP_PASSWORD=... bridge sync --profile shop.profile
#
# Paths are relative to this file. The password is never kept here.
[server]
url = http://127.0.0.1:8765/
merchant = M100
company = ACME
user = clerk
password-env = SHOP_PASSWORD

[push]
database = shop.db
kinds = customers, stock, prices, bills

[pull]
orders = orders.csv
payments = payments.json
