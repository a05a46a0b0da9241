// The commands of `bridge`. Each takes its options and the output sinks and
// returns a named exit code; nothing here parses the command line (main.cc does).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/console.h"
#include "common/exit_code.h"
#include "session/outputs.h"
#include "session/settings.h"

namespace host {

struct RegisterOptions {
    std::optional<std::filesystem::path> library;  // default: default_library_path()
};

struct PushOptions {
    ConnectionFlags connection;
    std::string kind;
    std::optional<std::filesystem::path> database;
    std::optional<std::filesystem::path> database_password_file;  // for an ODBC database
    std::optional<std::string> query;
    DryRun dry_run;
    bool changed = false;          // only records new or changed since the server confirmed them
    std::optional<int> part_size;  // default: the profile's, else 32767
    bool skip_bad_rows = false;    // send the good rows, leave the bad out (else: the profile's)
};

struct PullOptions {
    ConnectionFlags connection;
    std::string kind;
    OutputOptions output;
};

struct SyncOptions {
    ConnectionFlags connection;  // profile is required
    std::optional<std::filesystem::path> database;
    std::optional<std::filesystem::path> database_password_file;  // for an ODBC database
    DryRun dry_run;
    bool full = false;           // send every row, not only what changed
    bool skip_bad_rows = false;  // as for a push, for every kind (else: the profile's per kind)
};

// Which journal: --journal FILE, else the account of the profile and flags,
// else the only journal in the folder.
struct JournalOptions {
    ConnectionFlags connection;
    std::optional<std::filesystem::path> journal;
};

struct JournalExportOptions {
    JournalOptions which;
    long long delivery = 0;
    OutputOptions output;
    bool again = false;  // insert into a table that already holds this delivery
};

struct JournalRunsOptions {
    JournalOptions which;
    std::optional<std::string> since;  // an ISO 8601 time (UTC) or an age: 90m, 24h, 7d
    std::optional<std::string> kind;
    bool failed = false;
};

struct StatusOptions {
    JournalOptions which;
};

// The outputs to verify: those given as flags, else every output of the profile's [pull].
struct VerifyOptions {
    JournalOptions which;
    OutputOptions output;
};

ExitCode run_register(const RegisterOptions& options, Console& console);
ExitCode run_unregister(Console& console);
ExitCode run_typelib(Console& console);
ExitCode run_push(const PushOptions& options, Console& console);
ExitCode run_pull(const PullOptions& options, Console& console);
ExitCode run_sync(const SyncOptions& options, Console& console);
ExitCode run_journal_list(const JournalOptions& options, Console& console);
ExitCode run_journal_export(const JournalExportOptions& options, Console& console);
ExitCode run_journal_runs(const JournalRunsOptions& options, Console& console);
ExitCode run_status(const StatusOptions& options, Console& console);
ExitCode run_verify(const VerifyOptions& options, Console& console);

}  // namespace host
