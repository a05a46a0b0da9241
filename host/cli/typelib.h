// The type library of a created object as IDL text, rebuilt from the type
// information the object itself hands out (IDispatch::GetTypeInfo: TYPEATTR,
// FUNCDESC, GetNames, GetDocumentation, GetRefTypeInfo for the interfaces its
// members name), so the host needs nothing of the library's inside. The library
// block comes from the containing type library (GetLibAttr, GetDocumentation(-1));
// the class, and the library when the object gives none, from the public header
// (LIBID_Orlivex, CLSID_Bridge, the programmatic identifier "Orlivex.Bridge" as
// library.class).
#pragma once

#include <string>

#include "orlivex/bridge.h"

namespace host {

// Throws run_error when the object gives no type information.
std::string type_library_idl(_Bridge* bridge);

}  // namespace host
