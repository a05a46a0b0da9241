"""orlivex: the Orlivex library from Python, through IDispatch (ctypes only).

    import orlivex
    bridge = orlivex.Dispatch("Orlivex.Bridge")
    if bridge.Login("clerk", password, "M100", "http://127.0.0.1:8765/", "ACME"):
        stock = orlivex.layouts.stock([{"icode": "X100", "name": "Bolt M6", ...}])
        print(bridge.SyncStock(stock))
        for order in orlivex.rows(bridge.getOrders()):
            print(order)

The runtime (libautomation.so.1) is found through $ORLIVEX_AUTOMATION_LIBRARY,
$ORLIVEX_LIBDIR, beside this package (a wheel that carries it), pkg-config's
libdir of the orlivex package, the build tree
($ORLIVEX_BUILD_DIR or ../../build from the source tree), then the system's
loader path. The classes must be registered (`bridge register`, or register_server)."""

import ctypes
import os

from ._dispatch import ComError, DispatchObject, MemberNotFound, live_references
from ._dispatch import dispatch as Dispatch
from ._variant import Empty, Missing, Ref
from . import layouts
from .recordset import from_rows as recordset_from_rows
from .recordset import rows

__all__ = ["Dispatch", "DispatchObject", "ComError", "MemberNotFound", "Ref", "Missing", "Empty",
           "layouts", "recordset_from_rows", "rows", "register_server", "live_references"]

def _source_version():
    """The version of the source tree this package stands in (its top CMakeLists.txt)."""
    import re
    cmake = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                         "CMakeLists.txt")
    try:
        with open(cmake, encoding="utf-8") as f:
            m = re.search(r"^project\(Orlivex VERSION ([0-9][0-9.]*)", f.read(), re.M)
        return m.group(1) if m else "unknown"
    except OSError:
        return "unknown"


try:  # written by the wheel's build and by the install
    from ._version import version as __version__
except ImportError:
    __version__ = _source_version()


def register_server(library):
    """Registers the server library at `library` (its DllRegisterServer) in the runtime's
    registry ($ORLIVEX_REGISTRY when set); raises ComError when it fails."""
    from . import _runtime as rt
    server = ctypes.CDLL(os.path.abspath(library))
    hr = server.DllRegisterServer()
    if hr < 0:
        source, description = rt.last_error_info()
        raise ComError(hr, source, description or "cannot register " + library, "DllRegisterServer")
