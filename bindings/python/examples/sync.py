"""Pushes stock from a list of dicts and prints the new orders.

    ORLIVEX_PASSWORD=... python3 sync.py URL MERCHANT COMPANY USER
"""
import os
import sys

import orlivex


def main(url, merchant, company, user):
    bridge = orlivex.Dispatch("Orlivex.Bridge")
    try:
        if not bridge.Login(user, os.environ["ORLIVEX_PASSWORD"], merchant, url, company):
            print("the server refused the login", file=sys.stderr)
            return 1
        print("logged in as %s for %s" % (user, bridge.strCompany))
        stock = orlivex.recordset_from_rows([
            {"ICODE": "X100", "NAME": "Bolt M6", "MAKE": "Acme", "DESC": "zinc plated",
             "MRP": 0.50, "PRICE": 0.40, "TAX": 18.0, "QTY": 250},
            {"ICODE": "X200", "NAME": "Nut M6", "MAKE": "Acme", "DESC": "",
             "MRP": 0.20, "PRICE": 0.15, "TAX": 18.0, "QTY": 500},
        ])
        print("stock: the server counted %d items" % bridge.SyncStock(stock))
        for order in orlivex.rows(bridge.getOrders()):
            print("order:", ", ".join("%s=%s" % kv for kv in order.items()))
        return 0
    except orlivex.ComError as e:
        print("failed: %s (HRESULT 0x%08X, %s)" % (e.description, e.hresult, e.source),
              file=sys.stderr)
        return 1


if __name__ == "__main__":
    if len(sys.argv) != 5 or "ORLIVEX_PASSWORD" not in os.environ:
        sys.exit("usage: ORLIVEX_PASSWORD=... sync.py URL MERCHANT COMPANY USER")
    sys.exit(main(*sys.argv[1:]))
