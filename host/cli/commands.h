// The commands of `bridge`. Each takes its options and the output sinks and
// returns a named exit code; nothing here parses the command line (main.cc does).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/console.h"
#include "cli/network.h"
#include "common/exit_code.h"
#include "data/records.h"

namespace host {

// Connection settings from flags; each one given here wins over the profile's.
struct ConnectionFlags {
    std::optional<std::filesystem::path> profile;
    std::optional<std::string> url, merchant, company, user;
    std::optional<std::filesystem::path> password_file;
    std::optional<std::filesystem::path> cacert;
    NetworkSettings network;
};

struct RegisterOptions {
    std::optional<std::filesystem::path> library;  // default: default_library_path()
};

struct DryRun {
    bool enabled = false;
    std::optional<std::filesystem::path> folder;  // default: a new folder under $TMPDIR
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
};

// Where records go: a file (or "-"), and/or a table of a database.
struct OutputOptions {
    std::optional<std::filesystem::path> out;
    std::optional<Format> format;  // default: by the file's extension; CSV for "-"
    std::optional<std::string> into;
    std::optional<std::filesystem::path> database;  // for `into`; default: the profile's
    std::optional<std::filesystem::path> database_password_file;  // for an ODBC database
    std::optional<std::string> key;  // "COL[,COL...]"; default: the profile's <kind>.key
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
    bool full = false;  // send every row, not only what changed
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

ExitCode run_register(const RegisterOptions& options, Console& console);
ExitCode run_unregister(Console& console);
ExitCode run_typelib(Console& console);
ExitCode run_push(const PushOptions& options, Console& console);
ExitCode run_pull(const PullOptions& options, Console& console);
ExitCode run_sync(const SyncOptions& options, Console& console);
ExitCode run_journal_list(const JournalOptions& options, Console& console);
ExitCode run_journal_export(const JournalExportOptions& options, Console& console);

}  // namespace host
