"""The binding against the scripted loopback server: login, an upload, a
download, errors with their HRESULTs, conversions, and a long run of calls
that leaves neither references nor memory behind."""

import ctypes
import datetime
import decimal
import gc

import pytest

import orlivex
from scripted_server import records_of

PASSWORD = "py-Pa55-word"
STOCK = [
    {"ICODE": "X100", "NAME": "Bolt M6", "MAKE": "Acme", "DESC": "zinc", "MRP": 0.5,
     "PRICE": 0.4, "TAX": 18.0, "QTY": 250},
    {"ICODE": "X200", "NAME": "Nut M6", "MAKE": "Acme", "DESC": "", "MRP": 0.2,
     "PRICE": 0.15, "TAX": 18.0, "QTY": 500},
    {"ICODE": "X300", "NAME": "Washer \u00f86", "MAKE": "Br\u00fcder", "DESC": "steel",
     "MRP": 0.1, "PRICE": 0.08, "TAX": 18.0, "QTY": 36},
]
ORDERS = ("<ORDERS><ORDER><ORDERNO>1001</ORDERNO><CUSTID>C001</CUSTID><NOTE>Cr\u00e8me</NOTE>"
          "</ORDER><ORDER><ORDERNO>1002</ORDERNO><CUSTID>C002</CUSTID></ORDER></ORDERS>")

BOF_OR_EOF = 0x800A0BCD        # 3021: no current record
WRONG_TYPE = 0x800A0D5D        # 3421: a value the column cannot hold
HTTP_CANNOT_CONNECT = 0x80072EFD
UNKNOWN_NAME = 0x80020006
BAD_PARAM_COUNT = 0x8002000E
TYPE_MISMATCH = 0x80020005
NOT_IN_COLLECTION = 0x800A0CC1  # 3265: no item of that name or ordinal


def login(bridge, server, user="clerk"):
    return bridge.Login(user, PASSWORD, "M100", server.url, "ACME")


@pytest.mark.parametrize("count, accepted", [("1", True), ("0", False)])
def test_login_answers_what_the_server_counted(bridge, server, count, accepted):
    server.login_count = count
    assert login(bridge, server) is accepted
    assert bridge.loggedin is accepted
    assert bridge.LOGGEDIN is accepted  # names ignore letter case
    logins = server.requests_to("/api/xml/login/")
    assert len(logins) == 1 and logins[0][1].startswith("/api/xml/login/M100")


def test_arguments_by_name_in_any_order_and_letter_case(bridge, server):
    assert bridge.Login(password=PASSWORD, URL=server.url, user="clerk", company="ACME",
                        merchantid="M100") is True
    assert bridge.strCompany == "ACME" and bridge.serverurl == server.url
    with pytest.raises(orlivex.MemberNotFound) as e:
        bridge.Login("clerk", PASSWORD, "M100", server.url, "ACME", colour="red")
    assert "colour" in e.value.description


def test_by_reference_arguments_keep_their_values(bridge, server):
    user = orlivex.Ref("clerk")
    assert bridge.Login(user, orlivex.Ref(PASSWORD), "M100", server.url, "ACME") is True
    assert user.value == "clerk"  # Login reads its arguments and never writes them
    stock = orlivex.recordset_from_rows(STOCK[:1])
    ref = orlivex.Ref(stock)
    assert bridge.SyncStock(ref) == 1
    assert isinstance(ref.value, orlivex.DispatchObject)


def test_upload_sends_every_row_of_a_recordset_built_from_dicts(bridge, server):
    assert login(bridge, server)
    assert bridge.SyncStock(orlivex.recordset_from_rows(STOCK)) == 3
    uploads = server.requests_to("/api/xml/upload/")
    assert len(uploads) == 1 and uploads[0][1] == "/api/xml/upload/M100"
    records = records_of(uploads[0][2])
    assert [dict(r)["ICODE"] for r in records] == ["X100", "X200", "X300"]
    assert dict(records[2])["NAME"] == "Washer \u00f86"
    assert dict(records[2])["MAKE"] == "Br\u00fcder"
    assert dict(records[0])["QTY"] == "250"


def test_upload_from_tuples_with_column_names(bridge, server):
    assert login(bridge, server)
    columns = list(STOCK[0].keys())
    rows = [tuple(item[c] for c in columns) for item in STOCK]
    assert bridge.SyncStock(orlivex.recordset_from_rows(rows, columns=columns)) == 3


def test_download_iterates_the_orders_as_dicts(bridge, server):
    server.orders = ORDERS
    assert login(bridge, server)
    orders = list(orlivex.rows(bridge.getOrders()))
    assert orders == [{"ORDERNO": "1001", "CUSTID": "C001", "NOTE": "Cr\u00e8me"},
                      {"ORDERNO": "1002", "CUSTID": "C002", "NOTE": None}]
    assert bridge.hasOrder is True


def test_download_by_name_through_the_recordsets_members(bridge, server):
    server.orders = ORDERS
    assert login(bridge, server)
    rs = bridge.getOrders()
    assert rs.RecordCount == 2
    rs.MoveFirst()
    seen = []
    while not rs.EOF:
        seen.append((rs.Fields("ORDERNO").Value, rs.Fields.Item("custid").Value))
        rs.MoveNext()
    assert seen == [("1001", "C001"), ("1002", "C002")]


def test_failures_raise_with_hresult_source_and_description(bridge):
    # A port held by a socket that does not listen: connections to it are refused.
    import socket
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as held:
        held.bind(("127.0.0.1", 0))
        refused = "http://127.0.0.1:%d/" % held.getsockname()[1]
        with pytest.raises(orlivex.ComError) as e:
            bridge.Login("clerk", PASSWORD, "M100", refused, "ACME")
    assert e.value.hresult == HTTP_CANNOT_CONNECT
    assert e.value.source == "Orlivex.Bridge"
    assert "127.0.0.1" in e.value.description
    assert PASSWORD not in str(e.value)

    rs = orlivex.recordset_from_rows([{"QTY": 1}])
    cases = [
        ("MoveNext past the end", lambda: [rs.MoveNext(), rs.MoveNext()], BOF_OR_EOF,
         "Orlivex.Recordset"),
        ("text into a number", lambda: setattr(rs.Fields("QTY"), "Value", "many"), WRONG_TYPE,
         "Orlivex.Field"),
    ]
    for what, call, hresult, source in cases:
        rs.MoveFirst()
        with pytest.raises(orlivex.ComError) as e:
            call()
        assert (what, e.value.hresult, e.value.source) == (what, hresult, source)
        assert e.value.description

    # The dispatcher's own failures set no error info: they say what is wrong with the
    # call, not the texts of the failure before them.
    dispatcher_cases = [
        ("too many arguments", lambda: rs.MoveFirst(1, 2, 3, 4, 5, 6), BAD_PARAM_COUNT,
         "wrong number of arguments"),
        ("text for a number", lambda: rs.Fields.Append("A", "many", 4), TYPE_MISMATCH,
         "an argument of a type the parameter cannot take (argument 2)"),
    ]
    for what, call, hresult, description in dispatcher_cases:
        rs.MoveFirst()
        with pytest.raises(orlivex.ComError) as e:
            [rs.MoveNext(), rs.MoveNext()]  # leaves a failure with texts before the call
        with pytest.raises(orlivex.ComError) as e:
            call()
        assert (what, e.value.hresult, e.value.source, e.value.description) == \
            (what, hresult, "", description)

    with pytest.raises(AttributeError) as e:
        bridge.NoSuchMember
    assert isinstance(e.value, orlivex.MemberNotFound)
    assert e.value.hresult == UNKNOWN_NAME


def test_a_released_object_is_neither_called_nor_passed(bridge):
    rs = orlivex.recordset_from_rows(STOCK[:1])
    before = orlivex.live_references()
    rs._release()
    assert orlivex.live_references() == before - 1
    with pytest.raises(ValueError, match="has been released"):
        rs.MoveFirst()
    with pytest.raises(ValueError, match="passed as an argument has been released"):
        bridge.SyncStock(rs)


@pytest.mark.parametrize("value, expected", [
    ("text \u00e9\U0001F600", "text \u00e9\U0001F600"),
    (42, 42),
    (2**40, 2**40),
    (-1.5, -1.5),
    (True, True),
    (False, False),
    (None, None),
    (datetime.datetime(2024, 2, 29, 13, 45, 30), datetime.datetime(2024, 2, 29, 13, 45, 30)),
    (datetime.date(1899, 12, 29), datetime.datetime(1899, 12, 29)),
    (datetime.datetime(1800, 1, 1, 6, 0), datetime.datetime(1800, 1, 1, 6, 0)),
    (decimal.Decimal("12.34565"), decimal.Decimal("12.3456")),  # currency: 4 places, half to even
    (decimal.Decimal("-0.5"), decimal.Decimal("-0.5")),
])
def test_values_round_trip_through_a_variant_column(value, expected):
    rs = orlivex.Dispatch("ADODB.Recordset")
    rs.Fields.Append("V", 12, 0, 0x20)  # adVariant, nullable
    rs.Open()
    rs.AddNew()
    rs.Fields("V").Value = value
    got = rs.Fields("V").Value
    assert got == expected and type(got) is type(expected)


def test_dir_lists_the_members_from_the_type_information(bridge):
    members = dir(bridge)
    for name in ("Login", "SyncStock", "getOrders", "loggedin", "strmerchant", "serverurl"):
        assert name in members
    assert "MoveNext" in dir(orlivex.Dispatch("ADODB.Recordset"))


def _heap_in_use():
    """Bytes the C heap has handed out (glibc's mallinfo2)."""
    class MallInfo2(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks",
                                                    "hblkhd", "usmblks", "fsmblks", "uordblks",
                                                    "fordblks", "keepcost")]
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2
    gc.collect()
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def test_a_thousand_calls_release_every_reference_and_keep_memory_flat(bridge, server):
    server.orders = ORDERS
    assert login(bridge, server)
    rs = orlivex.recordset_from_rows(STOCK)

    def calls(n):
        for i in range(n):
            bridge.strCompany = "ACME %d" % i      # put, with a new BSTR
            assert bridge.strCompany == "ACME %d" % i
            field = rs.Fields("NAME")              # a new Field object each time
            assert field.Value == "Bolt M6"
            rs.MoveFirst()
            try:
                rs.MovePrevious()                  # a failure: EXCEPINFO and error info
            except orlivex.ComError as e:
                assert e.hresult == BOF_OR_EOF
            rs.MoveFirst()
            try:
                rs.Fields.Item(orlivex.Ref("NO SUCH %d" % i))  # fails, a string by reference
            except orlivex.ComError as e:
                assert e.hresult == NOT_IN_COLLECTION
            else:
                raise AssertionError("Item found a field that is not there")
            try:  # strings converted (by value, by reference), then one that cannot be
                bridge.Login(object(), orlivex.Ref("clerk %d" % i), "M100 %d" % i)
            except TypeError:
                pass

    calls(200)  # warm the caches of the interpreter, the allocator and the runtime
    gc.collect()
    baseline_refs = orlivex.live_references()
    before = _heap_in_use()
    calls(1000)
    after = _heap_in_use()
    assert orlivex.live_references() == baseline_refs
    # Each round allocates strings and objects; a leak of even 16 bytes a round shows here.
    assert after - before < 16 * 1000, (before, after)
    del rs
    gc.collect()
    assert orlivex.live_references() == baseline_refs - 1  # the recordset and all it handed out


def test_the_readme_sync_script_runs_against_the_server(server):
    import os
    import subprocess
    import sys
    server.orders = ORDERS
    script = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                          "examples", "sync.py")
    env = dict(os.environ, ORLIVEX_PASSWORD=PASSWORD,
               PYTHONPATH=os.path.dirname(os.path.dirname(script)))
    r = subprocess.run([sys.executable, script, server.url, "M100", "ACME", "clerk"],
                       capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "logged in as clerk for ACME",
        "stock: the server counted 2 items",
        "order: ORDERNO=1001, CUSTID=C001, NOTE=Cr\u00e8me",
        "order: ORDERNO=1002, CUSTID=C002, NOTE=None",
    ]
    readme = open(os.path.join(os.path.dirname(os.path.dirname(script)), "README.md")).read()
    assert open(script).read().split('"""', 2)[2].strip() in readme  # the README shows this script
