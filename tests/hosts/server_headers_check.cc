// Compiled by the suite as C++20 with -Wall -Wextra -pedantic -Werror (gcc, and
// clang when present): the C++20 headers installed for servers and C++ hosts.
#include <type_traits>

#include "automation/com.h"
#include "automation/convert.h"
#include "automation/dispatch.h"
#include "automation/error.h"
#include "automation/oleauto.h"
#include "automation/raii.h"
#include "automation/registry.h"
#include "automation/settings.h"
#include "automation/text.h"
#include "orlivex/bridge.h"
#include "recordset/errors.h"
#include "recordset/interfaces.h"
#include "recordset/recordset.h"

// The C++ names of the recordset are the public ones.
static_assert(std::is_same_v<recordset::_Recordset, ::_Recordset>);
static_assert(recordset::adVarWChar == 202 && recordset::adFldIsNullable == 0x20);
