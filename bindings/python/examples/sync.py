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
        # Placed by name: the upload reads icode first, then name, make, description,
        # mrp, price, tax, qty, whatever the order of each dict.
        stock = orlivex.layouts.stock([
            {"icode": "X100", "name": "Bolt M6", "make": "Acme", "description": "zinc plated",
             "mrp": 0.50, "price": 0.40, "tax": 18.0, "qty": 250},
            {"icode": "X200", "name": "Nut M6", "make": "Acme", "description": "",
             "price": 0.15, "mrp": 0.20, "tax": 18.0, "qty": 500},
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
