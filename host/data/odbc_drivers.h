// The ODBC drivers unixODBC has installed (odbcinst.ini), by the names a
// connection string's Driver={...} takes: what a message lists when the one
// named is not among them. Apart from odbc_api.h, whose header clashes with the
// automation types, as this one's includes would.
#pragma once

#include <string>
#include <vector>

namespace host {

// Empty when there are none, or the driver manager cannot say.
std::vector<std::string> installed_odbc_drivers();

}  // namespace host
