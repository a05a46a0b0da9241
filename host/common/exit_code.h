// The exit status of the `bridge` command, by name.
#pragma once

namespace host {

enum class ExitCode : int {
    ok = 0,             // everything asked for was done
    failed = 1,         // an exchange failed, the server refused, or local data could not be sent
    usage = 2,          // wrong arguments, a profile that cannot be read, a file that is missing
    waiting = 3,        // done, but records wait: a delivery not written out, too few rows read
    bad_rows = 4,       // done, but rows that could not be sent were left out (--skip-bad-rows)
    interrupted = 130,  // ended by Ctrl-C (SIGINT)
    terminated = 143    // ended by SIGTERM
};

constexpr int to_int(ExitCode code) { return static_cast<int>(code); }

}  // namespace host
