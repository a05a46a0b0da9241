// The history of runs an account's journal keeps: every push, pull, sync and
// journal export, by hand or from a timer, with its start and end (UTC), what
// each kind read, sent, was counted, received and wrote, and how it ended.
// A run is noted when it starts (so that one in progress, or one that died,
// shows) and completed when it ends. Runs older than the history's days are
// pruned as new ones begin.
//
// Thread-safety: as the Journal it works on.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "journal/journal.h"

namespace host {

inline constexpr int kDefaultHistoryDays = 400;

// One output a kind's records were to go to in a run.
struct RunOutput {
    std::string target;  // as the output describes itself
    bool written = false;
    std::optional<std::int64_t> delivery;
};

// What one kind did in a run (a push kind, or a pull kind).
struct KindRun {
    std::string kind;
    bool push = false;          // a push kind (else a pull kind)
    std::string status = "ok";  // ok | none | failed | skipped | waiting
    // A push: rows the query read, rows sent, rows the server counted, rows unchanged
    // (not sent again), rows refused before sending, keys the server has that the shop lost.
    std::optional<std::size_t> read, sent, counted, unchanged;
    std::size_t refused = 0, keys_gone = 0, parts = 0;
    // A pull: deliveries and records received, and the rows a table took.
    std::size_t deliveries = 0, records = 0;
    std::size_t inserted = 0, already_there = 0, other_values = 0;
    std::vector<std::string> other_value_keys;  // the keys of the records with other values
    std::vector<std::string> warnings;          // e.g. a record holding a value name twice
    std::vector<RunOutput> outputs;
    std::string error;
};

struct RunRecord {
    std::int64_t id = 0;     // the journal's number, once begun
    std::string started_at;  // UTC, ISO 8601
    std::string ended_at;    // empty while it runs (or when it died)
    std::string command;     // "sync", "push stock", "pull orders", "journal export 12"
    std::string version;
    long pid = 0;
    bool dry_run = false;
    std::optional<int> exit_status;  // nullopt while it runs
    std::string error;
    std::size_t not_written_out = 0;  // outputs of deliveries still waiting after the run
    std::vector<KindRun> kinds;

    bool ended() const { return exit_status.has_value(); }
    bool succeeded() const { return exit_status && *exit_status == 0; }
    // The kind's part of the run, added when missing.
    KindRun& kind(const std::string& name);
    const KindRun* find_kind(const std::string& name) const;
    // Seconds from start to end, or nullopt.
    std::optional<long long> seconds() const;
};

nlohmann::ordered_json to_json(const RunRecord& run);
nlohmann::ordered_json to_json(const KindRun& kind);
// Throws run_error naming what is wrong when the text is no run record.
RunRecord run_from_json(const nlohmann::ordered_json& j);

struct RunFilter {
    std::optional<std::string> since;  // UTC, ISO 8601: runs started at or after it
    std::optional<std::string> kind;   // runs in which this kind took part
    bool failed = false;               // runs that ended other than 0, or never ended
};

class RunHistory {
  public:
    // Makes the history's table in a journal that lacks it (journals made
    // before it keep everything they hold).
    explicit RunHistory(Journal& journal);

    // Notes the run as begun (its id, started_at and pid set when empty), and
    // drops the runs that started more than `history_days` before it.
    void begin(RunRecord& run, int history_days = kDefaultHistoryDays);
    // Stores the run as it ended (ended_at set when empty).
    void finish(RunRecord& run);
    // Oldest first.
    std::vector<RunRecord> list(const RunFilter& filter = {}) const;

  private:
    Journal& journal_;
};

// The time now, UTC, ISO 8601 to the second ("2027-01-04T08:51:45Z").
std::string utc_now();
// Seconds since the epoch of an ISO 8601 UTC time ("2027-01-04T08:51:45Z",
// "2027-01-04T08:51", "2027-01-04"); nullopt when it is none.
std::optional<long long> utc_seconds(const std::string& iso);
std::string utc_text(long long seconds);
// A --since value: an ISO 8601 time or date (UTC), or an age ("90m", "24h",
// "7d") before `now`; nullopt when it is neither.
std::optional<std::string> since_time(const std::string& text, long long now);

}  // namespace host
