// A delivery kept in the journal, written to its outputs: each output written
// is noted in the journal, and what failed says where the records are kept and
// the command that writes them out again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "data/output.h"
#include "journal/journal.h"
#include "journal/runs.h"

namespace host {

// The command that writes a delivery out again (the journal named absolute).
std::string export_command(const Journal& journal, std::int64_t id, const std::string& output);

// "the 3 orders received are kept in the journal (delivery 12 of FILE)"
std::string kept_in(const Journal& journal, std::int64_t id, std::size_t records,
                    const std::string& kind);

// Writes a delivery loaded from the journal to each output, noting each one
// written (`by_export`: written by hand, which settles the outputs that failed
// before). Throws run_error, after trying every output, saying where the
// records are kept and how to write them out again. `note`, when given, gets
// each output written or not and what a table took.
void write_delivery(Journal& journal, const Delivery& d, const std::vector<Output>& outputs,
                    std::vector<std::string>& written, bool by_export = false,
                    KindRun* note = nullptr);

// The outputs a delivery is received for, as the journal keeps them.
std::vector<OutputState> planned(const std::vector<Output>& outputs);

// "a, b, c"
std::string joined(const std::vector<std::string>& items);

}  // namespace host
