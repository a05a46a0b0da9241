"""Python values to and from VARIANTs.

In: None -> Null, bool -> VT_BOOL, int -> VT_I4 (VT_I8 beyond 32 bits), float -> VT_R8,
str -> VT_BSTR, datetime/date -> VT_DATE, Decimal -> VT_CY (4 decimals, half to even),
a wrapped object -> VT_DISPATCH, Ref(value) -> by reference (VT_BYREF | VT_VARIANT),
Missing -> an omitted optional argument, Empty -> VT_EMPTY.
Out: Empty and Null -> None, the integer types -> int, VT_R4/VT_R8 -> float, VT_BOOL ->
bool, VT_BSTR -> str, VT_DATE -> datetime, VT_CY and VT_DECIMAL -> Decimal, an object ->
a wrapped object, by-reference values -> what they point at."""

import ctypes
import datetime
import decimal
import struct

from . import _runtime as rt

VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR = 0, 1, 2, 3, 4, 5, 6, 7, 8
VT_DISPATCH, VT_ERROR, VT_BOOL, VT_VARIANT, VT_UNKNOWN, VT_DECIMAL = 9, 10, 11, 12, 13, 14
VT_I1, VT_UI1, VT_UI2, VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT = 16, 17, 18, 19, 20, 21, 22, 23
VT_BYREF = 0x4000
DISP_E_PARAMNOTFOUND = -2147352572  # 0x80020004

_EPOCH = datetime.datetime(1899, 12, 30)
_CY_SCALE = decimal.Decimal(10000)
_INTEGERS = {VT_I1: "cVal", VT_I2: "iVal", VT_I4: "lVal", VT_INT: "lVal", VT_I8: "llVal",
             VT_UI1: "bVal", VT_UI2: "uiVal", VT_UI4: "ulVal", VT_UINT: "ulVal",
             VT_UI8: "ullVal"}


class _Marker:
    def __init__(self, name):
        self._name = name

    def __repr__(self):
        return "orlivex." + self._name


Missing = _Marker("Missing")  # an optional argument left out
Empty = _Marker("Empty")      # VT_EMPTY, where a member tells it apart from Null


class Ref:
    """An argument passed by reference: the callee may change it, and `value` shows the change."""

    def __init__(self, value=None):
        self.value = value

    def __repr__(self):
        return "orlivex.Ref(%r)" % (self.value,)


def to_date(value):
    """A date or datetime as the platform's DATE: days since 30 December 1899, the time as
    the fraction (for days before that date the fraction counts away from zero)."""
    if not isinstance(value, datetime.datetime):
        value = datetime.datetime(value.year, value.month, value.day)
    if value.tzinfo is not None:
        value = value.replace(tzinfo=None)
    delta = value - _EPOCH
    days = delta.days
    seconds = delta.seconds + delta.microseconds / 1e6
    if days < 0:
        return days - seconds / 86400.0  # the time counts away from zero before the epoch
    return days + seconds / 86400.0


def from_date(d):
    whole = int(d)
    fraction = abs(d - whole)
    ms = round(fraction * 86400000.0)
    return _EPOCH + datetime.timedelta(days=whole, milliseconds=ms)


def fill(var, value, wrap_type):
    """Writes `value` into the empty VARIANT `var`; what it holds must be cleared by VariantClear."""
    if value is None:
        var.vt = VT_NULL
    elif value is Empty:
        var.vt = VT_EMPTY
    elif value is Missing:
        var.vt = VT_ERROR
        var.v.scode = DISP_E_PARAMNOTFOUND
    elif isinstance(value, bool):
        var.vt = VT_BOOL
        var.v.boolVal = -1 if value else 0
    elif isinstance(value, int):
        if -2**31 <= value < 2**31:
            var.vt, var.v.lVal = VT_I4, value
        elif -2**63 <= value < 2**63:
            var.vt, var.v.llVal = VT_I8, value
        else:
            raise OverflowError("%d does not fit a 64-bit integer" % value)
    elif isinstance(value, float):
        var.vt, var.v.dblVal = VT_R8, value
    elif isinstance(value, str):
        var.v.bstrVal = rt.bstr_from(value)
        var.vt = VT_BSTR
    elif isinstance(value, (datetime.datetime, datetime.date)):
        var.vt, var.v.date = VT_DATE, to_date(value)
    elif isinstance(value, decimal.Decimal):
        scaled = (value * _CY_SCALE).to_integral_value(rounding=decimal.ROUND_HALF_EVEN)
        if not -2**63 <= scaled < 2**63:
            raise OverflowError("%s is out of the currency range" % value)
        var.vt, var.v.cyVal = VT_CY, int(scaled)
    elif isinstance(value, wrap_type):
        if not value._ptr:
            raise ValueError("orlivex: an object passed as an argument has been released")
        rt.add_ref(value._ptr)
        var.v.pdispVal = value._ptr
        var.vt = VT_DISPATCH
    else:
        raise TypeError("orlivex: cannot pass a %s as a VARIANT" % type(value).__name__)


def _decimal_of(var):
    raw = bytes(ctypes.string_at(ctypes.addressof(var), 16))
    _, scale, sign, hi, lo = struct.unpack("<HBBIQ", raw)
    number = decimal.Decimal((hi << 64) | lo).scaleb(-scale)
    return -number if sign & 0x80 else number


def value_of(var, wrap):
    """The Python value of `var`, which stays the caller's (objects are AddRef'ed for the wrapper)."""
    vt = var.vt
    if vt & VT_BYREF:
        plain = rt.VARIANT()
        hr = rt.lib.VariantCopyInd(ctypes.byref(plain), ctypes.byref(var))
        if hr < 0:
            raise TypeError("orlivex: cannot read a by-reference VARIANT of type 0x%04X" % vt)
        try:
            return value_of(plain, wrap)
        finally:
            rt.lib.VariantClear(ctypes.byref(plain))
    if vt in (VT_EMPTY, VT_NULL):
        return None
    if vt in _INTEGERS:
        return getattr(var.v, _INTEGERS[vt])
    if vt == VT_R8:
        return var.v.dblVal
    if vt == VT_R4:
        return var.v.fltVal
    if vt == VT_BOOL:
        return var.v.boolVal != 0
    if vt == VT_BSTR:
        return rt.bstr_text(var.v.bstrVal)
    if vt == VT_DATE:
        return from_date(var.v.date)
    if vt == VT_CY:
        return decimal.Decimal(var.v.cyVal) / _CY_SCALE
    if vt == VT_DECIMAL:
        return _decimal_of(var)
    if vt == VT_ERROR:
        return Missing if var.v.scode == DISP_E_PARAMNOTFOUND else var.v.scode
    if vt in (VT_DISPATCH, VT_UNKNOWN):
        ptr = var.v.pdispVal
        if not ptr:
            return None
        if vt == VT_UNKNOWN:
            disp = rt.query_interface(ptr, rt.IID_IDispatch)
            if disp is None:
                raise TypeError("orlivex: the object returned has no IDispatch")
            return wrap(disp)
        rt.add_ref(ptr)
        return wrap(ptr)
    raise TypeError("orlivex: cannot read a VARIANT of type 0x%04X" % vt)
