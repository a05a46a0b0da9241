// The state of an account at a glance, from its journal: the last run, the
// last success of each kind, what waits (deliveries not written out, bad rows,
// keys gone, another journal of the same merchant and company holding
// deliveries not written out), a run in progress, and whether the runs have
// stopped. Its exit status makes `bridge status` a monitoring check: 0 only
// when nothing waits and the last run succeeded.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/exit_code.h"
#include "journal/journal.h"
#include "journal/names.h"
#include "journal/runs.h"

namespace host {

struct StatusInput {
    std::filesystem::path journal;
    Account account;
    std::vector<RunRecord> runs;  // oldest first
    std::vector<Unwritten> unwritten;
    // Other journals of the merchant and company, with their outputs not written out.
    std::vector<std::pair<std::filesystem::path, std::size_t>> other_journals;
    bool lock_held = false;  // a run holds the account's lock now
    std::optional<long long>
        stale_after;    // seconds; default: twice the usual interval, 10 min at least
    long long now = 0;  // seconds since the epoch
};

struct Status {
    const RunRecord* last = nullptr;     // the last run that ended
    const RunRecord* running = nullptr;  // begun and not ended, while the lock is held
    std::vector<const RunRecord*> died;  // begun and never ended, with no run holding the lock
    std::vector<std::pair<std::string, const RunRecord*>> last_success;    // per kind
    std::vector<std::pair<std::string, std::size_t>> bad_rows, keys_gone;  // per kind, last run
    std::optional<long long> stale_after;  // the bound used, when there is one
    std::optional<long long> last_success_at;
    bool stale = false;
    ExitCode exit = ExitCode::ok;
    std::vector<std::string> problems;  // why the exit status is not 0, one line each
};

Status status_of(const StatusInput& input);
// A few lines for the terminal.
std::string status_text(const StatusInput& input, const Status& status);
nlohmann::ordered_json status_json(const StatusInput& input, const Status& status);

// Whether a process holds the lock file now (without taking it, nor creating the file).
bool lock_is_held(const std::filesystem::path& lock);

// "3 min", "2 h 5 min", "4 d"
std::string age_text(long long seconds);

}  // namespace host
