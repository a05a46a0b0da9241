// The proof that each output holds each delivery the journal wrote to it
// exactly once:
//  * a table: the rows of each bridge_delivery against the delivery's records:
//    none missing (unless its key was there already and it was left alone),
//    none twice, none at a position the delivery lacks, none of a delivery the
//    journal does not know or never wrote there;
//  * a file that still exists: its records against those of the deliveries
//    written to it since it was last made (the importer takes the file away);
//  * a folder: each delivery's file present, or taken (which is fine, and said).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "data/output.h"
#include "journal/journal.h"

namespace host {

struct VerifyProblem {
    std::string output;
    std::int64_t delivery = 0;  // 0: none the journal knows
    std::size_t position = 0;   // 1-based record of the delivery; 0: the delivery as a whole
    std::string what;
};

struct OutputCheck {
    std::string output;
    std::size_t deliveries = 0, records = 0;  // the journal's, written to this output
    std::size_t present = 0;                  // records found once
    std::size_t left_alone = 0;               // a table's: records whose key was there already
    std::size_t taken = 0;                    // a folder's: files taken away since
    std::size_t foreign = 0;                  // a table's rows the tool did not write
    std::string note;                         // "the file was taken", ...
};

struct VerifyReport {
    std::vector<OutputCheck> outputs;
    std::vector<VerifyProblem> problems;
    bool ok() const { return problems.empty(); }
};

// Throws run_error when an output cannot be read at all (a database that
// cannot be opened, a file that does not parse).
VerifyReport verify_outputs(const Journal& journal, const std::vector<Output>& outputs);

std::string verify_text(const VerifyReport& report);
nlohmann::ordered_json verify_json(const VerifyReport& report);

}  // namespace host
