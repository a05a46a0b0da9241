// The member table of _Bridge, the class Bridge and the type library Orlivex
// 1.0: one description that drives IDispatch, the type information, the
// registration and the IDL listing.
#pragma once

#include "automation/dispatch.h"

namespace orlivex {

const automation::dispatch::Interface& bridge_interface();
const automation::dispatch::CoClass& bridge_class();
const automation::dispatch::TypeLibrary& type_library();

}  // namespace orlivex
