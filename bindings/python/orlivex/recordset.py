"""Recordsets from Python data, and Python data from recordsets."""

from . import _dispatch

adInteger, adDouble, adCurrency, adDate, adBoolean, adVarWChar = 3, 5, 6, 7, 11, 202
adBigInt = 20
adFldIsNullable = 0x20

_TYPES = ((bool, adBoolean, 2), (int, adInteger, 4), (float, adDouble, 8))


def _column_type(values):
    """The field type and size that hold every value of a column (text when in doubt)."""
    import datetime
    import decimal
    present = [v for v in values if v is not None]
    if not present:
        return adVarWChar, 255
    for py, ado, size in _TYPES:
        if all(type(v) is py for v in present):
            if py is int and any(not -2**31 <= v < 2**31 for v in present):
                return adBigInt, 8
            return ado, size
    if all(isinstance(v, decimal.Decimal) for v in present):
        return adCurrency, 8
    if all(isinstance(v, (datetime.date, datetime.datetime)) for v in present):
        return adDate, 8
    return adVarWChar, max(255, max(len(str(v)) for v in present))


def from_rows(rows, columns=None, types=None):
    """A new open recordset ("ADODB.Recordset") holding `rows`, positioned on the first.

    rows: dicts (the columns are the first dict's keys, in order, unless `columns`
    is given) or tuples/lists with `columns` naming their places. Every dict must
    hold the same keys, in the same order unless `columns` gives the order: a row
    that differs is refused, since its values would otherwise land under a guessed
    column. The upload reads its columns by position, so for an upload take the
    helper of `orlivex.layouts`, which places dicts by the upload's names.
    types: optional {column: (field type, defined size)}; otherwise each column
    gets the type that holds its values (text for mixed ones). Every column
    accepts None (Null)."""
    rows = list(rows)
    if columns is None:
        if not rows or not isinstance(rows[0], dict):
            raise ValueError("orlivex: give `columns` for rows that are not dicts")
        columns = list(rows[0].keys())
        ordered = True   # the first dict's order is the columns' order: every dict keeps it
    else:
        columns = list(columns)
        ordered = False  # `columns` gives the order: dicts are placed by their keys
    table = []
    for index, row in enumerate(rows):
        if isinstance(row, dict):
            _check_keys(index, list(row.keys()), columns, ordered)
            table.append([row[c] for c in columns])
        else:
            table.append(list(row))
    for row in table:
        if len(row) != len(columns):
            raise ValueError("orlivex: a row has %d values for %d columns" % (len(row), len(columns)))
    return build(columns, table, types)


def _check_keys(index, keys, columns, ordered):
    """Refuses a dict row whose keys are not `columns` (in their order when `ordered`)."""
    if keys == columns or (not ordered and len(keys) == len(columns)
                           and set(keys) == set(columns)):
        return
    missing = [c for c in columns if c not in keys]
    extra = [k for k in keys if k not in columns]
    if missing or extra:
        raise ValueError("orlivex: rows[%d] does not match %s columns (%s): %s" % (
            index, "the first row's" if ordered else "the", ", ".join(map(repr, columns)),
            ", ".join(["%r missing" % c for c in missing] + ["%r unknown" % k for k in extra])))
    raise ValueError(
        "orlivex: rows[%d] holds the first row's keys in another order (%s, not %s): the "
        "recordset's columns keep one order, so give `columns`, or take the upload's helper "
        "in orlivex.layouts" % (index, ", ".join(map(repr, keys)), ", ".join(map(repr, columns))))


def build(columns, table, types=None):
    """A new open recordset with the fields `columns` and the rows of `table` (lists of
    values in the columns' order), positioned on the first row."""
    rs = _dispatch.dispatch("ADODB.Recordset")
    fields = rs.Fields
    for i, name in enumerate(columns):
        kind, size = (types or {}).get(name) or _column_type([r[i] for r in table])
        fields.Append(name, kind, size, adFldIsNullable)
    rs.Open()
    items = [fields.Item(i) for i in range(len(columns))]
    for row in table:
        rs.AddNew()
        for field, value in zip(items, row):
            if value is not None:
                field.Value = value
    if table:
        rs.Update()
        rs.MoveFirst()
    return rs


def rows(rs):
    """Each row of the recordset `rs` from the first on, as a dict {column: value}.
    An empty result (None, as getOrders gives for no orders) yields nothing."""
    if rs is None:
        return
    fields = rs.Fields
    items = [fields.Item(i) for i in range(fields.Count)]
    names = [f.Name for f in items]
    if rs.RecordCount == 0:
        return
    rs.MoveFirst()
    while not rs.EOF:
        yield {name: f.Value for name, f in zip(names, items)}
        rs.MoveNext()
