#!/usr/bin/env python3
"""getOrders as a user who does without the library would write it: post the
download request with urllib, parse the reply with lxml into a list of
dictionaries (one per record, field name to text).

Usage: peer_get_orders.py BASE_URL SIZE REPETITIONS
BASE_URL is the bench server's (run_benchmarks.sh passes $ORLIVEX_BENCH_SERVER).
One untimed call first, then REPETITIONS timed calls; prints the median in ms.
"""
import statistics
import sys
import time
import urllib.request

from lxml import etree

HEADERS = {
    "Content-Type": "text/xml;charset=utf-8",
    "Connection": "keep-alive",
    "Accept": "text/xml, multipart/related,",
}
REQUEST = b"<REQUEST><GETORDERS><MERCH>M1</MERCH><COMPANY>C1</COMPANY></GETORDERS></REQUEST>\r\n"


def get_orders(url):
    with urllib.request.urlopen(urllib.request.Request(url, data=REQUEST, headers=HEADERS)) as reply:
        body = reply.read()
    root = etree.fromstring(body)
    return [{field.tag: field.text or "" for field in record} for record in root]


def main():
    base, size, repetitions = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    url = f"{base}n{size}/api/xml/download/M1?type=svchdll&mode=dll&comp=C1"
    times = []
    for i in range(repetitions + 1):
        start = time.perf_counter()
        orders = get_orders(url)
        elapsed = time.perf_counter() - start
        if len(orders) != size or len(orders[0]) != 10:
            sys.exit(f"peer_get_orders: got {len(orders)} records")
        if i > 0:
            times.append(elapsed)
        del orders
    print(f"{statistics.median(times) * 1e3:.1f}")


if __name__ == "__main__":
    main()
