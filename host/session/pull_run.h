// The pull of one kind: one download, kept in the journal before anything
// else, then written to its outputs. A download is never tried again once it
// may have reached the server (the server hands each record out once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/console.h"
#include "data/output.h"
#include "journal/runs.h"
#include "session/kinds.h"
#include "session/run.h"

namespace host {

struct Pulled {
    std::size_t records = 0;
    bool none = false;
    std::optional<std::int64_t> delivery;
    std::vector<std::string> written;
    std::vector<std::string> warnings;  // said on the console too
};

// One download: kept in the journal before anything else, then written out.
// `note`, when given, gets what was received and each output written or not,
// also when it throws.
Pulled pull_kind(Console& c, Run& run, const PullKind& kind, const std::vector<Output>& outputs,
                 KindRun* note = nullptr);

}  // namespace host
