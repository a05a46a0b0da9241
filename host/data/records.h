// What a pulled recordset holds, and its JSON form (its CSV form: csv.h).
// JSON is an array of objects, one per record, keys in column order, Null as null.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recordset/recordset.h"

namespace host {

struct Records {
    std::vector<std::string> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;  // nullopt: Null
};

// Reads every record from the first one. Throws run_error when the recordset refuses a step.
Records read_records(recordset::_Recordset* rs);

std::string to_json(const Records& records);

enum class Format { csv, json };
// By the file's extension (letter case ignored); nullopt for any other.
std::optional<Format> format_for(const std::filesystem::path& file);

}  // namespace host
