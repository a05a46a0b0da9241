// The metrics file: after every run, the state of the account in the
// Prometheus text exposition format, written whole to a file beside it and
// renamed over it, so that a collector reading the folder (the node
// exporter's textfile collector, say) never sees half a file. Every sample
// carries the merchant and company, so that accounts can share a folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "journal/runs.h"

namespace host {

struct MetricsInput {
    Account account;
    std::vector<RunRecord> runs;  // oldest first; dry runs are left out
    std::size_t deliveries_not_written_out = 0, records_not_written_out = 0;
};

// The text of the metrics file.
std::string metrics_text(const MetricsInput& input);

// Writes `text` to `file` through a temporary file in its folder, synced and
// renamed over it. Throws run_error naming the file when it cannot.
void write_metrics_file(const std::filesystem::path& file, const std::string& text);

}  // namespace host
