"""orlivex: the Orlivex library from Python, through IDispatch (ctypes only).

    import orlivex
    bridge = orlivex.Dispatch("Orlivex.Bridge")
    if bridge.Login("clerk", password, "M100", "http://127.0.0.1:8765/", "ACME"):
        stock = orlivex.recordset_from_rows([{"ICODE": "X100", ...}])
        print(bridge.SyncStock(stock))
        for order in orlivex.rows(bridge.getOrders()):
            print(order)

The runtime (libautomation.so.1) is found through $ORLIVEX_AUTOMATION_LIBRARY,
$ORLIVEX_LIBDIR, pkg-config's libdir of the orlivex package, the build tree
($ORLIVEX_BUILD_DIR or ../../build from the source tree), then the system's
loader path. The classes must be registered (`bridge register`, or register_server)."""

import ctypes
import os

from ._dispatch import ComError, DispatchObject, MemberNotFound, live_references
from ._dispatch import dispatch as Dispatch
from ._variant import Empty, Missing, Ref
from .recordset import from_rows as recordset_from_rows
from .recordset import rows

__all__ = ["Dispatch", "DispatchObject", "ComError", "MemberNotFound", "Ref", "Missing", "Empty",
           "recordset_from_rows", "rows", "register_server", "live_references"]
__version__ = "1.0.0"


def register_server(library):
    """Registers the server library at `library` (its DllRegisterServer) in the runtime's
    registry ($ORLIVEX_REGISTRY when set); raises ComError when it fails."""
    from . import _runtime as rt
    server = ctypes.CDLL(os.path.abspath(library))
    hr = server.DllRegisterServer()
    if hr < 0:
        source, description = rt.last_error_info()
        raise ComError(hr, source, description or "cannot register " + library, "DllRegisterServer")
