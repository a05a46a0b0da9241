"""The automation runtime (libautomation.so) through ctypes: finding and loading
it, the platform's structures, and calls through an interface's vtable."""

import ctypes
import os
import shutil
import subprocess
from ctypes import (CFUNCTYPE, POINTER, Structure, Union, byref, c_double, c_float, c_int,
                    c_int16, c_int32, c_int64, c_ubyte, c_uint, c_uint16, c_uint32, c_uint64,
                    c_void_p, sizeof)

HRESULT = c_int32
_SONAME = "libautomation.so.1"


class GUID(Structure):
    _fields_ = [("Data1", c_uint32), ("Data2", c_uint16), ("Data3", c_uint16),
                ("Data4", c_ubyte * 8)]

    @classmethod
    def parse(cls, text):
        """A GUID from "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"."""
        h = text.strip("{}").replace("-", "")
        g = cls(int(h[0:8], 16), int(h[8:12], 16), int(h[12:16], 16))
        for i in range(8):
            g.Data4[i] = int(h[16 + 2 * i:18 + 2 * i], 16)
        return g

    def __eq__(self, other):
        return isinstance(other, GUID) and bytes(self) == bytes(other)

    def __hash__(self):
        return hash(bytes(self))


class _VariantValue(Union):
    _fields_ = [("llVal", c_int64), ("lVal", c_int32), ("bVal", c_ubyte), ("iVal", c_int16),
                ("fltVal", c_float), ("dblVal", c_double), ("boolVal", c_int16),
                ("scode", c_int32), ("cyVal", c_int64), ("date", c_double),
                ("bstrVal", c_void_p), ("punkVal", c_void_p), ("pdispVal", c_void_p),
                ("byref", c_void_p), ("ullVal", c_uint64), ("cVal", ctypes.c_byte),
                ("uiVal", c_uint16), ("ulVal", c_uint32), ("record", c_void_p * 2)]


class VARIANT(Structure):
    """24 bytes: vt, three reserved words, the value. A DECIMAL overlays all of it."""
    _fields_ = [("vt", c_uint16), ("wReserved1", c_uint16), ("wReserved2", c_uint16),
                ("wReserved3", c_uint16), ("v", _VariantValue)]


assert sizeof(VARIANT) == 24


class DISPPARAMS(Structure):
    _fields_ = [("rgvarg", POINTER(VARIANT)), ("rgdispidNamedArgs", POINTER(c_int32)),
                ("cArgs", c_uint), ("cNamedArgs", c_uint)]


class EXCEPINFO(Structure):
    _fields_ = [("wCode", c_uint16), ("wReserved", c_uint16), ("bstrSource", c_void_p),
                ("bstrDescription", c_void_p), ("bstrHelpFile", c_void_p),
                ("dwHelpContext", c_uint32), ("pvReserved", c_void_p),
                ("pfnDeferredFillIn", c_void_p), ("scode", c_int32)]


class TYPEDESC(Structure):
    _fields_ = [("lptdesc", c_void_p), ("vt", c_uint16)]


class PARAMDESC(Structure):
    _fields_ = [("pparamdescex", c_void_p), ("wParamFlags", c_uint16)]


class ELEMDESC(Structure):
    _fields_ = [("tdesc", TYPEDESC), ("paramdesc", PARAMDESC)]


class TYPEATTR(Structure):
    _fields_ = [("guid", GUID), ("lcid", c_uint32), ("dwReserved", c_uint32),
                ("memidConstructor", c_int32), ("memidDestructor", c_int32),
                ("lpstrSchema", c_void_p), ("cbSizeInstance", c_uint32), ("typekind", c_int),
                ("cFuncs", c_uint16), ("cVars", c_uint16), ("cImplTypes", c_uint16),
                ("cbSizeVft", c_uint16), ("cbAlignment", c_uint16), ("wTypeFlags", c_uint16),
                ("wMajorVerNum", c_uint16), ("wMinorVerNum", c_uint16),
                ("tdescAlias", TYPEDESC), ("idldescType", PARAMDESC)]


class FUNCDESC(Structure):
    _fields_ = [("memid", c_int32), ("lprgscode", c_void_p),
                ("lprgelemdescParam", POINTER(ELEMDESC)), ("funckind", c_int),
                ("invkind", c_int), ("callconv", c_int), ("cParams", c_int16),
                ("cParamsOpt", c_int16), ("oVft", c_int16), ("cScodes", c_int16),
                ("elemdescFunc", ELEMDESC), ("wFuncFlags", c_uint16)]


# ---- Finding the runtime ---------------------------------------------------------------

def _candidates(tried):
    """Where libautomation.so.1 may be, in the order they are tried; a place that names
    no file (pkg-config without the package) is noted in `tried`."""
    path = os.environ.get("ORLIVEX_AUTOMATION_LIBRARY")
    if path:
        yield path
    libdir = os.environ.get("ORLIVEX_LIBDIR")
    if libdir:
        yield os.path.join(libdir, _SONAME)
    # Beside the package, where a wheel that carries the runtime puts it.
    here = os.path.dirname(os.path.abspath(__file__))
    yield os.path.join(here, _SONAME)
    if not shutil.which("pkg-config"):
        tried.append("pkg-config (not installed)")
    else:
        try:
            out = subprocess.run(["pkg-config", "--variable=libdir", "orlivex"],
                                 capture_output=True, text=True, timeout=10, check=False)
            if out.returncode == 0 and out.stdout.strip():
                yield os.path.join(out.stdout.strip(), _SONAME)
            else:
                tried.append("pkg-config (no orlivex package on its search path)")
        except (OSError, subprocess.SubprocessError) as e:
            tried.append("pkg-config (%s)" % e)
    # The build tree, when the package runs from the source tree.
    build = os.environ.get("ORLIVEX_BUILD_DIR") or os.path.join(here, "..", "..", "..", "build")
    yield os.path.join(build, "lib", _SONAME)
    # The system's loader path.
    yield _SONAME


def _load():
    tried = []
    for candidate in _candidates(tried):
        if os.sep in candidate and not os.path.exists(candidate):
            tried.append(candidate + " (missing)")
            continue
        try:
            return ctypes.CDLL(candidate, mode=ctypes.RTLD_GLOBAL)
        except OSError as e:
            tried.append("%s (%s)" % (candidate, e))
    raise ImportError("orlivex: cannot find the automation runtime %s; set ORLIVEX_LIBDIR "
                      "or ORLIVEX_AUTOMATION_LIBRARY. Tried: %s" % (_SONAME, "; ".join(tried)))


lib = _load()

_signatures = {
    "SysAllocStringLen": (c_void_p, [c_void_p, c_uint]),
    "SysFreeString": (None, [c_void_p]),
    "SysStringLen": (c_uint, [c_void_p]),
    "VariantInit": (None, [POINTER(VARIANT)]),
    "VariantClear": (HRESULT, [POINTER(VARIANT)]),
    "VariantCopyInd": (HRESULT, [POINTER(VARIANT), POINTER(VARIANT)]),
    "VariantChangeType": (HRESULT, [POINTER(VARIANT), POINTER(VARIANT), c_uint16, c_uint16]),
    "GetErrorInfo": (HRESULT, [c_uint32, POINTER(c_void_p)]),
    "CLSIDFromProgID": (HRESULT, [c_void_p, POINTER(GUID)]),
    "CoCreateInstance": (HRESULT, [POINTER(GUID), c_void_p, c_uint32, POINTER(GUID),
                                   POINTER(c_void_p)]),
    "CoInitialize": (HRESULT, [c_void_p]),
}
for _name, (_res, _args) in _signatures.items():
    _fn = getattr(lib, _name)
    _fn.restype = _res
    _fn.argtypes = _args

IID_NULL = GUID()
IID_IUnknown = GUID.parse("{00000000-0000-0000-C000-000000000046}")
IID_IDispatch = GUID.parse("{00020400-0000-0000-C000-000000000046}")
CLSCTX_INPROC_SERVER = 1

# ---- BSTR --------------------------------------------------------------------------------


def bstr_from(text):
    """A new BSTR (the caller frees it) holding `text`."""
    data = text.encode("utf-16-le", "surrogatepass")
    units = len(data) // 2
    buf = ctypes.create_string_buffer(data, len(data) + 2)
    b = lib.SysAllocStringLen(buf, units)
    if not b:
        raise MemoryError("SysAllocStringLen")
    return b


def bstr_text(b):
    """The text of a BSTR (a null BSTR is the empty string); the BSTR stays the caller's."""
    if not b:
        return ""
    n = lib.SysStringLen(b)
    return ctypes.string_at(b, 2 * n).decode("utf-16-le", "replace")


# ---- Calls through a vtable -----------------------------------------------------------------

_prototypes = {}


def vcall(ptr, index, restype, argtypes, *args):
    """Calls slot `index` of the interface at `ptr` with `args` (after the interface pointer)."""
    key = (restype, tuple(argtypes))
    proto = _prototypes.get(key)
    if proto is None:
        proto = _prototypes[key] = CFUNCTYPE(restype, c_void_p, *argtypes)
    vtbl = ctypes.cast(ptr, POINTER(POINTER(c_void_p)))[0]
    return proto(vtbl[index])(ptr, *args)


# IUnknown
def add_ref(ptr):
    return vcall(ptr, 1, c_uint32, ())


def release(ptr):
    return vcall(ptr, 2, c_uint32, ())


def query_interface(ptr, iid):
    """A new reference for `iid`, or None when the object does not answer it."""
    out = c_void_p()
    hr = vcall(ptr, 0, HRESULT, (POINTER(GUID), POINTER(c_void_p)), byref(iid), byref(out))
    return out.value if hr >= 0 and out.value else None


def last_error_info():
    """(source, description) of the calling thread's error info, which is taken; or ("", "")."""
    info = c_void_p()
    if lib.GetErrorInfo(0, byref(info)) != 0 or not info.value:
        return "", ""
    texts = []
    for slot in (4, 5):  # IErrorInfo::GetSource, GetDescription
        b = c_void_p()
        vcall(info.value, slot, HRESULT, (POINTER(c_void_p),), byref(b))
        texts.append(bstr_text(b.value))
        lib.SysFreeString(b.value)
    release(info.value)
    return texts[0], texts[1]
