// The type library of a created object as IDL text, rebuilt from the type
// information the object itself hands out (IDispatch::GetTypeInfo: TYPEATTR,
// FUNCDESC, GetNames, GetDocumentation), so the host needs nothing of the
// library's inside. The library block and the class come from the public
// header (LIBID_Orlivex, CLSID_Bridge, the programmatic identifier
// "Orlivex.Bridge" as library.class).
#pragma once

#include <string>

#include "orlivex/bridge.h"

namespace host {

// Throws run_error when the object gives no type information.
std::string type_library_idl(_Bridge* bridge);

}  // namespace host
