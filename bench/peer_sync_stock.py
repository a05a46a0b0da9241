#!/usr/bin/env python3
"""SyncStock as a user who does without the library would write it: build the
upload document from the rows with lxml, post it with urllib, read the count
from the reply.

Usage: peer_sync_stock.py BASE_URL SIZE REPETITIONS
The rows are those of bench_data.cc (the same generator, line for line); the
bench server answers COUNT 1 only for the exact document, so every call is
checked. One untimed call first, then REPETITIONS timed calls; prints the
median in ms.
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
COLUMNS = ["ICODE", "NAME", "MAKE", "DESC", "MRP", "PRICE", "TAX", "QTY"]


def stock_rows(count):
    """bench::stock_rows: a 64-bit LCG seeded 12345, its top 31 bits per value."""
    state = 12345
    rows = []
    n = 0
    for i in range(count):
        row = []
        for j in range(8):
            state = (state * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
            r = state >> 33
            if j == 0:
                value = "ITM%06d" % i
            elif j == 1:
                value = "Widget model %04d" % (r % 10000)
            elif j == 2:
                value = "Maker %03d" % (r % 1000)
            elif j == 3:
                value = "Blue, size %d, box of %d" % (r % 50, r % 12)
            elif j == 4:
                value = "%d.%02d" % (r % 10000, r % 100)
            elif j == 5:
                value = "%d.%02d" % (r % 9000, r % 97)
            elif j == 6:
                value = "%d" % (r % 28)
            else:
                value = "%d" % (r % 5000)
            row.append("Smith & Sons " + value if n % 8 == 0 else value)
            n += 1
        rows.append(row)
    return rows


def sync_stock(url, rows, merchant="M1", company="C1"):
    root = etree.Element("REQUEST")
    sub = etree.SubElement
    for row in rows:
        record = sub(root, "STOCK")
        for name, value in zip(COLUMNS, row):
            sub(record, name).text = value
        sub(record, "MERCH").text = merchant
        sub(record, "COMP").text = company
    body = etree.tostring(root) + b"\r\n"  # as the library's serialisation ends it
    with urllib.request.urlopen(urllib.request.Request(url, data=body, headers=HEADERS)) as reply:
        answer = etree.fromstring(reply.read())
    return int(answer.findtext(".//COUNT"))


def main():
    base, size, repetitions = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    url = f"{base}n{size}/api/xml/upload/M1"
    rows = stock_rows(size)
    times = []
    for i in range(repetitions + 1):
        start = time.perf_counter()
        count = sync_stock(url, rows)
        elapsed = time.perf_counter() - start
        if count != 1:
            sys.exit("peer_sync_stock: the server did not get the expected document")
        if i > 0:
            times.append(elapsed)
    print(f"{statistics.median(times) * 1e3:.1f}")


if __name__ == "__main__":
    main()
