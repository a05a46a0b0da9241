// Where the records of a pull or an export go: the outputs named by the
// flags, else by the profile's [pull] for the kind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "data/output.h"
#include "data/records.h"
#include "session/profile.h"

namespace host {

// Where records go: a file (or "-"), and/or a table of a database.
struct OutputOptions {
    std::optional<std::filesystem::path> out;
    std::optional<Format> format;  // default: by the file's extension; CSV for "-"
    std::optional<std::string> into;
    std::optional<std::filesystem::path> database;  // for `into`; default: the profile's
    std::optional<std::filesystem::path> database_password_file;  // for an ODBC database
    std::optional<std::string> key;  // "COL[,COL...]"; default: the profile's <kind>.key
};

// The outputs of `kind` (empty for an export): --out and --into first; only
// when neither is given, the profile's. Throws usage_error for --key without
// --into, a --key that names no column, or --into without a database.
std::vector<Output> outputs_of(const OutputOptions& o, const Profile* profile,
                               const std::string& kind);

}  // namespace host
