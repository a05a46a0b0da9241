// The functions of the automation runtime (libautomation.so), under the
// platform's own names and with C linkage. They are declared, with their
// contracts, in the public header orlivex/automation.h; this header stays for
// the project's C++ code that includes it by this name.
#pragma once

#include "automation/com.h"
