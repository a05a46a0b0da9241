"""Rows given as dicts reach the upload by name: the layouts place each value in
the column the upload reads, whatever the dict's order; recordset_from_rows
refuses dicts it would otherwise have to guess at."""

import os
import re

import pytest

import orlivex
from scripted_server import records_of
from test_binding import login

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")


# Each layout with one row given in reverse order and upper case, and the record the
# server must see: the element each name ends up in, after the upload's own rules.
UPLOADS = [
    ("stock",
     {"icode": "PY-3", "name": "Klucz", "make": "Acme", "description": "8 mm", "mrp": "12.50",
      "price": "9.99", "tax": "23", "qty": "7"},
     {"ICODE": "PY-3", "NAME": "Klucz", "MAKE": "Acme", "DESC": "8 mm", "MRP": "12.50",
      "PRICE": "9.99", "TAX": "23", "QTY": "7"}),
    ("customers",
     {"custid": "C9", "name": "Jan", "address1": "Dom 1", "street": "Polna", "town": "Lodz",
      "phone": "42", "mobile": "600", "vat": "PL72", "credit_limit": "500", "route": "R2",
      "price_level": "B"},  # email and balance left out: the upload never reads them
     {"CUSTID": "C9", "NAME": "Jan", "ADDRESS1": "Dom 1", "ADDRESS2": "Polna Lodz",
      "PHONE": "42", "MOB": "600", "VAT": "PL72", "CREDITLIMIT": "500", "ROUTE": "R2",
      "PRICELEVEL": "B"}),
    ("prices", {"level": "B", "amount": "10", "description": "wholesale"},
     {"ITEM": "B", "PRICELEVEL": "B", "PRICELEVELAMT": "10", "PRICELEVELDSC": "wholesale"}),
    ("bills", {"custid": "C9", "billno": "FV/1", "bill_date": "2025-01-31", "amount": "99"},
     {"CUSTID": "C9", "BILLNO": "FV/1", "DATE": "2025-01-31", "AMT": "99"}),
]


@pytest.mark.parametrize("kind, row, expected", UPLOADS, ids=[u[0] for u in UPLOADS])
def test_each_layout_sends_dicts_by_name_in_any_order_and_case(bridge, server, kind, row,
                                                               expected):
    layout = getattr(orlivex.layouts, kind)
    shuffled = [dict(reversed([(k.upper(), v) for k, v in row.items()])), dict(row)]
    assert login(bridge, server)
    assert getattr(bridge, layout.upload)(layout(shuffled)) == 2
    (upload,) = server.requests_to("/api/xml/upload/")
    for record in records_of(upload[2]):
        sent = dict(record)
        assert {k: sent[k] for k in expected} == expected


def test_absent_unsent_customer_columns_are_null_and_given_ones_are_kept():
    row = dict(UPLOADS[1][1])
    rs = orlivex.layouts.customers([row, dict(row, email="a@b", balance=3)])
    assert [f.Name for f in (rs.Fields.Item(i) for i in range(rs.Fields.Count))] == \
        list(orlivex.layouts.customers.columns)
    assert [(r["email"], r["balance"], r["phone"]) for r in orlivex.rows(rs)] == \
        [(None, None, "42"), ("a@b", 3, "42")]


STOCK_ROW = dict(UPLOADS[0][1])


@pytest.mark.parametrize("rows, error, pieces", [
    ([STOCK_ROW, {k: v for k, v in STOCK_ROW.items() if k not in ("price", "qty")}], ValueError,
     ["rows[1]", "lacks price, qty", "icode, name, make, description, mrp, price, tax, qty"]),
    ([dict(STOCK_ROW, id=1, created_at="x")], ValueError,
     ["rows[0]", "has no column 'id', 'created_at'"]),
    ([dict(STOCK_ROW, ICODE="PY-4")], ValueError,
     ["rows[0]", "names one column twice: 'icode' and 'ICODE'"]),
    ([{k: v for k, v in STOCK_ROW.items() if k != "icode"} | {"code": "PY-3"}], ValueError,
     ["lacks icode", "has no column 'code'"]),
    ([dict(STOCK_ROW, **{"": 1}), ], ValueError, ["has no column ''"]),
    ([{**STOCK_ROW, 7: "x"}], ValueError, ["has no column 7"]),
    ([STOCK_ROW, tuple(STOCK_ROW.values())], TypeError, ["rows[1] is a tuple, not a dict"]),
], ids=["missing", "unknown", "twice", "renamed", "empty name", "not a name", "not a dict"])
def test_a_row_the_layout_cannot_place_is_refused_naming_row_and_name(rows, error, pieces):
    with pytest.raises(error) as e:
        orlivex.layouts.stock(rows)
    for piece in pieces:
        assert piece in str(e.value)


def test_a_sent_customer_column_is_required_and_types_are_checked_by_name():
    row = {k: v for k, v in UPLOADS[1][1].items() if k != "street"}
    with pytest.raises(ValueError, match=r"rows\[0\] lacks street \(the customers columns"):
        orlivex.layouts.customers([row])
    rs = orlivex.layouts.stock([dict(STOCK_ROW, qty=7)], types={"QTY": (202, 20)})
    assert rs.Fields("qty").Value == "7"  # the column is text, as asked
    with pytest.raises(ValueError, match="types names no column 'quantity'"):
        orlivex.layouts.stock([STOCK_ROW], types={"quantity": (202, 20)})


def _default_queries(text):
    """The result names of each SELECT written as a (possibly split) string literal in
    `text`: each column's alias, or its own name; a comma inside parentheses belongs to
    an expression."""
    queries = []
    for literal in re.findall(r'(?:"(?:[^"\\]|\\.)*"\s*)+', text):
        sql = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', literal))
        select = re.match(r"\s*SELECT\s+(.*?)\s+FROM\s", sql, re.S | re.I)
        if not select:
            continue
        columns, depth, piece = [], 0, ""
        for ch in select.group(1) + ",":
            depth += ch == "("
            depth -= ch == ")"
            if ch == "," and depth == 0:
                columns.append(re.split(r"\s+AS\s+", piece.strip(), flags=re.I)[-1].lower())
                piece = ""
            else:
                piece += ch
        queries.append(tuple(c.strip().strip('"') for c in columns))
    return queries


def _named_columns(text):
    """{kind: (names in the positions the upload reads, names never sent)} from the kinds
    table's named columns, or None for a table that names none (the default queries then
    give the names)."""
    tables = re.findall(r"PushColumn k(\w+)Named\[\]\s*=\s*\{(.*?)\n\};", text, re.S)
    if not tables:
        return None
    named = {}
    for kind, body in tables:
        columns = re.findall(r'\{"(\w+)",\s*V::\w+,\s*(true|false)', body)
        named[kind.lower()] = (tuple(n for n, _ in columns),
                               tuple(n for n, sent in columns if sent == "false"))
    return named


def test_the_layouts_hold_the_names_and_order_of_the_hosts_kinds():
    with open(os.path.join(SOURCE, "host", "session", "kinds.cc"), encoding="utf-8") as f:
        text = f.read()
    named = _named_columns(text)
    queries = _default_queries(text)
    for layout in orlivex.layouts.LAYOUTS:
        assert layout.upload in text
        if named is not None:
            assert (layout.columns, layout.unsent) == named[layout.name], layout.name
        else:
            assert layout.columns in queries, (layout.name, queries)
    if named is None:
        assert len(queries) == len(orlivex.layouts.LAYOUTS), queries


def _columns_of(rs):
    return [rs.Fields.Item(i).Name for i in range(rs.Fields.Count)]


@pytest.mark.parametrize("rows, columns, message", [
    ([{"ICODE": "PY-1", "NAME": "Bolt"}, {"NAME": "Klucz", "ICODE": "PY-3"}], None,
     "rows[1] holds the first row's keys in another order ('NAME', 'ICODE', not 'ICODE', "
     "'NAME')"),
    ([{"ICODE": "PY-1", "NAME": "Bolt"}, {"ICODE": "PY-3"}], None,
     "rows[1] does not match the first row's columns ('ICODE', 'NAME'): 'NAME' missing"),
    ([{"ICODE": "PY-1"}, {"ICODE": "PY-3", "NAME": "Klucz"}], None,
     "rows[1] does not match the first row's columns ('ICODE'): 'NAME' unknown"),
    ([{"ICODE": "PY-1", "NAME": "Bolt"}, {"icode": "PY-3", "NAME": "Klucz"}], None,
     "'ICODE' missing, 'icode' unknown"),
    ([{"NAME": "Klucz", "ICODE": "PY-3", "QTY": 1}], ["ICODE", "NAME"],
     "rows[0] does not match the columns ('ICODE', 'NAME'): 'QTY' unknown"),
    ([{"NAME": "Klucz"}], ["ICODE", "NAME"], "'ICODE' missing"),
], ids=["order", "missing", "extra", "case", "extra beside columns", "missing beside columns"])
def test_recordset_from_rows_refuses_dicts_it_would_have_to_guess_at(rows, columns, message):
    with pytest.raises(ValueError) as e:
        orlivex.recordset_from_rows(rows, columns=columns)
    assert message in str(e.value)


def test_recordset_from_rows_places_dicts_by_the_columns_given():
    rs = orlivex.recordset_from_rows([{"NAME": "Klucz", "ICODE": "PY-3"},
                                      {"ICODE": "PY-4", "NAME": "Bolt"}],
                                     columns=["ICODE", "NAME"])
    assert _columns_of(rs) == ["ICODE", "NAME"]
    assert list(orlivex.rows(rs)) == [{"ICODE": "PY-3", "NAME": "Klucz"},
                                      {"ICODE": "PY-4", "NAME": "Bolt"}]
