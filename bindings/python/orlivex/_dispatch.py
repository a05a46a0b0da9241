"""Objects called by name through IDispatch, as scripting hosts call them.

Attribute access asks the object's type information what a name is: a property
without parameters is read at once (`rs.EOF`), a method or a property with
parameters is handed out as a callable (`rs.MoveNext()`, `fields.Item("NAME")`);
assignment is a property put. Calling the object itself, or indexing it, uses
its default member (`rs.Fields("NAME").Value`, `rs.Fields["NAME"]`). Names are
matched ignoring letter case, as automation matches them."""

import ctypes
import threading
from ctypes import POINTER, byref, c_int32, c_uint, c_uint16, c_uint32, c_void_p

from . import _runtime as rt
from . import _variant

DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT = 1, 2, 4
DISPID_VALUE, DISPID_PROPERTYPUT = 0, -3
DISP_E_EXCEPTION = -2147352567      # 0x80020009
DISP_E_UNKNOWNNAME = -2147352570    # 0x80020006
DISP_E_MEMBERNOTFOUND = -2147352573  # 0x80020003
# The dispatcher's own failures, which come without a description: what each means.
_DISPATCH_FAILURES = {
    -2147352562: "wrong number of arguments",                       # DISP_E_BADPARAMCOUNT
    -2147352561: "a required argument is missing",                  # DISP_E_PARAMNOTOPTIONAL
    -2147352569: "the member takes no arguments by name",           # DISP_E_NONAMEDARGS
    -2147352571: "an argument of a type the parameter cannot take",  # DISP_E_TYPEMISMATCH
    -2147352568: "an argument of a type automation does not know",  # DISP_E_BADVARTYPE
    -2147352566: "an argument out of the range of its parameter",   # DISP_E_OVERFLOW
    -2147352572: "an argument by name that the member does not have",  # DISP_E_PARAMNOTFOUND
}
_NO_ARG = 0xFFFFFFFF  # puArgErr as passed: still so when no argument is to blame
INVOKE_FUNC, INVOKE_PROPERTYGET, INVOKE_PROPERTYPUT, INVOKE_PROPERTYPUTREF = 1, 2, 4, 8
LOCALE_USER_DEFAULT = 0x0400
VT_PTR = 26

_live = 0  # references this module holds; every wrapper releases its own
_live_lock = threading.Lock()


def live_references():
    """How many interface references the wrappers of this process hold."""
    return _live


class ComError(Exception):
    """A failed call: `hresult` (the member's error; for a failure inside the member
    the scode of its EXCEPINFO), `source` and `description` from the error info."""

    def __init__(self, hresult, source="", description="", member=""):
        self.hresult = hresult & 0xFFFFFFFF
        self.source = source
        self.description = description
        self.member = member
        text = description or "call failed"
        where = (" in %s" % member) if member else ""
        super().__init__("%s%s (0x%08X%s)" % (text, where, self.hresult,
                                             ", " + source if source else ""))


class MemberNotFound(ComError, AttributeError):
    """A name the object does not know."""


class _Member:
    __slots__ = ("name", "dispid", "invkinds", "get_params", "params_by_ref")

    def __init__(self, name, dispid):
        self.name = name
        self.dispid = dispid
        self.invkinds = 0
        self.get_params = 0
        self.params_by_ref = ()


# The members of each implementation, from its type information, by vtable address.
_member_cache = {}


def _read_members(ptr):
    """{lower-case name: _Member} from the object's type information ({} without one)."""
    count = c_uint()
    if rt.vcall(ptr, 3, rt.HRESULT, (POINTER(c_uint),), byref(count)) < 0 or count.value < 1:
        return {}
    info = c_void_p()
    if rt.vcall(ptr, 4, rt.HRESULT, (c_uint, c_uint32, POINTER(c_void_p)), 0,
                LOCALE_USER_DEFAULT, byref(info)) < 0 or not info.value:
        return {}
    members = {}
    try:
        attr = POINTER(rt.TYPEATTR)()
        if rt.vcall(info.value, 3, rt.HRESULT, (POINTER(POINTER(rt.TYPEATTR)),), byref(attr)) < 0:
            return {}
        n = attr.contents.cFuncs
        rt.vcall(info.value, 19, None, (POINTER(rt.TYPEATTR),), attr)
        for i in range(n):
            desc = POINTER(rt.FUNCDESC)()
            if rt.vcall(info.value, 5, rt.HRESULT, (c_uint, POINTER(POINTER(rt.FUNCDESC))), i,
                        byref(desc)) < 0:
                continue
            d = desc.contents
            memid, invkind, params = d.memid, d.invkind, d.cParams
            by_ref = tuple(d.lprgelemdescParam[k].tdesc.vt == VT_PTR for k in range(params))
            rt.vcall(info.value, 20, None, (POINTER(rt.FUNCDESC),), desc)
            name_b = c_void_p()
            got = c_uint()
            if rt.vcall(info.value, 7, rt.HRESULT, (c_int32, POINTER(c_void_p), c_uint,
                                                    POINTER(c_uint)),
                        memid, byref(name_b), 1, byref(got)) < 0 or got.value < 1:
                continue
            name = rt.bstr_text(name_b.value)
            rt.lib.SysFreeString(name_b.value)
            m = members.setdefault(name.lower(), _Member(name, memid))
            m.invkinds |= invkind
            if invkind & (INVOKE_FUNC | INVOKE_PROPERTYGET):
                m.get_params = params
                m.params_by_ref = by_ref
    finally:
        rt.release(info.value)
    return members


class DispatchObject:
    """An IDispatch reference, called by name. The wrapper owns one reference and
    releases it when it is collected (or at once with `_release()`)."""

    __slots__ = ("_ptr", "_members", "__weakref__")

    def __init__(self, ptr):
        # Takes over one reference that the caller holds.
        global _live
        object.__setattr__(self, "_ptr", ptr)
        with _live_lock:
            _live += 1
        vtbl = ctypes.cast(ptr, POINTER(c_void_p))[0]
        members = _member_cache.get(vtbl)
        if members is None:
            members = _member_cache[vtbl] = _read_members(ptr)
        object.__setattr__(self, "_members", members)

    def _release(self):
        global _live
        ptr = self._ptr
        if ptr:
            object.__setattr__(self, "_ptr", None)
            rt.release(ptr)
            with _live_lock:
                _live -= 1

    def __del__(self):
        try:
            self._release()
        except Exception:  # interpreter shutdown: the runtime may be gone already
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._release()

    # ---- names ---------------------------------------------------------------------

    def _member(self, name):
        m = self._members.get(name.lower())
        if m is not None:
            return m
        dispid = self._ids_of([name])[0]
        m = _Member(name, dispid)
        m.invkinds = INVOKE_FUNC | INVOKE_PROPERTYGET | INVOKE_PROPERTYPUT
        m.get_params = -1  # unknown: handed out as a callable
        return m

    def _ids_of(self, names):
        """The DISPIDs of a member and, after it, of its parameters named in `names[1:]`."""
        if not self._ptr:
            raise ValueError("orlivex: the object has been released")
        bufs = [ctypes.create_string_buffer((n + "\0").encode("utf-16-le")) for n in names]
        texts = (c_void_p * len(names))(*[ctypes.addressof(b) for b in bufs])
        ids = (c_int32 * len(names))()
        hr = rt.vcall(self._ptr, 5, rt.HRESULT,
                      (POINTER(rt.GUID), POINTER(c_void_p), c_uint, c_uint32, POINTER(c_int32)),
                      byref(rt.IID_NULL), texts, len(names), LOCALE_USER_DEFAULT, ids)
        if hr < 0:
            unknown = [n for n, i in zip(names, ids) if i == -1] or names
            raise MemberNotFound(hr, "", "unknown name '%s'" % "', '".join(unknown), names[0])
        return list(ids)

    def __dir__(self):
        return sorted(m.name for m in self._members.values())

    # ---- calls ---------------------------------------------------------------------

    def _invoke(self, dispid, flags, args, name="", named=()):
        """Invoke with positional `args` and `named` (DISPID, value) pairs."""
        if not self._ptr:
            raise ValueError("orlivex: the object has been released")
        # Named arguments come first, then the positional ones in reverse order.
        values = [v for _, v in named] + list(reversed(args))
        count = len(values)
        ids = (c_int32 * max(len(named), 1))(*[d for d, _ in named])
        argv = (rt.VARIANT * max(count, 1))()
        refs = []  # (Ref, its VARIANT) for by-reference arguments
        try:
            for slot, value in zip(argv, values):
                if isinstance(value, _variant.Ref):
                    inner = rt.VARIANT()
                    _variant.fill(inner, value.value, DispatchObject)
                    refs.append((value, inner))
                    slot.vt = _variant.VT_BYREF | _variant.VT_VARIANT
                    slot.v.byref = ctypes.addressof(inner)
                else:
                    _variant.fill(slot, value, DispatchObject)
            params = rt.DISPPARAMS(argv if count else None, ids if named else None, count,
                                   len(named))
            result = rt.VARIANT()
            excep = rt.EXCEPINFO()
            arg_err = c_uint(_NO_ARG)
            hr = rt.vcall(self._ptr, 6, rt.HRESULT,
                          (c_int32, POINTER(rt.GUID), c_uint32, c_uint16,
                           POINTER(rt.DISPPARAMS), POINTER(rt.VARIANT), POINTER(rt.EXCEPINFO),
                           POINTER(c_uint)),
                          dispid, byref(rt.IID_NULL), LOCALE_USER_DEFAULT, flags,
                          byref(params), byref(result), byref(excep), byref(arg_err))
            if hr < 0:
                raise self._error(hr, excep, name, self._blamed(arg_err.value, count, named))
            try:
                for ref, inner in refs:
                    ref.value = _variant.value_of(inner, DispatchObject)
                return _variant.value_of(result, DispatchObject)
            finally:
                rt.lib.VariantClear(byref(result))
        finally:
            for i in range(count):
                if argv[i].vt != _variant.VT_BYREF | _variant.VT_VARIANT:
                    rt.lib.VariantClear(byref(argv[i]))
            for _, inner in refs:
                rt.lib.VariantClear(byref(inner))

    @staticmethod
    def _blamed(index, count, named):
        """Which argument of the call rgvarg[index] is ("" when none is to blame)."""
        if index >= count:
            return ""
        if index < len(named):
            return "the value assigned" if named[index][0] == DISPID_PROPERTYPUT \
                else "an argument given by name"
        return "argument %d" % (count - index)

    @staticmethod
    def _error(hr, excep, name, blamed=""):
        source = rt.bstr_text(excep.bstrSource)
        description = rt.bstr_text(excep.bstrDescription)
        for b in (excep.bstrSource, excep.bstrDescription, excep.bstrHelpFile):
            rt.lib.SysFreeString(b)
        # The thread's error info is taken on every failure, also when EXCEPINFO already
        # holds its texts: left behind, it would describe a later failure that sets none.
        info_source, info_description = rt.last_error_info()
        if hr == DISP_E_EXCEPTION and excep.scode:
            hr = excep.scode
        elif not description:
            source, description = info_source, info_description
        if not description and hr in _DISPATCH_FAILURES:
            description = _DISPATCH_FAILURES[hr] + (" (%s)" % blamed if blamed else "")
        if hr in (DISP_E_UNKNOWNNAME, DISP_E_MEMBERNOTFOUND):
            return MemberNotFound(hr, source, description or "no such member", name)
        return ComError(hr, source, description, name)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        m = self._member(name)
        if m.invkinds & INVOKE_PROPERTYGET and m.get_params == 0:
            return self._invoke(m.dispid, DISPATCH_PROPERTYGET, (), m.name)
        flags = DISPATCH_METHOD | DISPATCH_PROPERTYGET

        def call(*args, **kwargs):
            named = ()
            if kwargs:  # parameters by name, as GetIDsOfNames gives their DISPIDs
                keys = list(kwargs)
                named = list(zip(self._ids_of([m.name] + keys)[1:], (kwargs[k] for k in keys)))
            return self._invoke(m.dispid, flags, args, m.name, named)

        call.__name__ = m.name
        return call

    def __setattr__(self, name, value):
        m = self._member(name)
        self._invoke(m.dispid, DISPATCH_PROPERTYPUT, (), m.name, [(DISPID_PROPERTYPUT, value)])

    def __call__(self, *args):
        return self._invoke(DISPID_VALUE, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args, "(default)")

    def __getitem__(self, key):
        args = key if isinstance(key, tuple) else (key,)
        return self._invoke(DISPID_VALUE, DISPATCH_PROPERTYGET, args, "(default)")

    def __repr__(self):
        return "<orlivex.DispatchObject at 0x%x>" % (self._ptr or 0)


def wrap(ptr):
    return DispatchObject(ptr)


def dispatch(progid):
    """A new object of the registered class `progid` ("Orlivex.Bridge", "ADODB.Recordset")."""
    rt.lib.CoInitialize(None)
    clsid = rt.GUID()
    data = (progid + "\0").encode("utf-16-le")
    buf = ctypes.create_string_buffer(data, len(data))
    hr = rt.lib.CLSIDFromProgID(buf, byref(clsid))
    if hr < 0:
        source, description = rt.last_error_info()
        raise ComError(hr, source, description or "%s is not registered" % progid, progid)
    out = c_void_p()
    hr = rt.lib.CoCreateInstance(byref(clsid), None, rt.CLSCTX_INPROC_SERVER,
                                 byref(rt.IID_IDispatch), byref(out))
    if hr < 0:
        source, description = rt.last_error_info()
        raise ComError(hr, source, description or "cannot create %s" % progid, progid)
    return DispatchObject(out.value)
