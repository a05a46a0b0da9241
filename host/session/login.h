// The login that opens every exchange of a run.
#pragma once

#include "common/console.h"
#include "session/run.h"

namespace host {

// Logs in, trying again what never reached the server; a refusal is a Failure
// that names the account but never the password.
void login(Console& c, Run& run);

}  // namespace host
