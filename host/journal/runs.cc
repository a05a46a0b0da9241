#include "journal/runs.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "common/failure.h"

namespace host {

using Json = nlohmann::ordered_json;

namespace {

struct Finalize {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// Made in any journal that lacks it, so that older journals gain the history.
constexpr const char* kRunsTable =
    "CREATE TABLE IF NOT EXISTS runs (id INTEGER PRIMARY KEY, started_at TEXT NOT NULL,"
    "  ended_at TEXT, command TEXT NOT NULL, dry_run INTEGER NOT NULL, pid INTEGER NOT NULL,"
    "  exit_status INTEGER, record TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS runs_started ON runs (started_at)";

std::string failure_of(sqlite3* db, const Journal& j, const char* what) {
    return std::string("cannot ") + what + " the runs of the journal " + j.file().string() + ": " +
           sqlite3_errmsg(db);
}

Statement prepare(const Journal& j, const char* sql, const char* what) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(j.handle(), sql, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        throw run_error(failure_of(j.handle(), j, what));
    }
    return Statement(raw);
}

void bind_text(sqlite3_stmt* st, int i, const std::string& s) {
    sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

void done(const Journal& j, sqlite3_stmt* st, const char* what) {
    if (sqlite3_step(st) != SQLITE_DONE) throw run_error(failure_of(j.handle(), j, what));
}

template <class T>
void put(Json& j, const char* name, const std::optional<T>& v) {
    if (v) j[name] = *v;
}

template <class T>
std::optional<T> get_opt(const Json& j, const char* name) {
    if (!j.contains(name) || j[name].is_null()) return std::nullopt;
    return j[name].get<T>();
}

template <class T>
T get_or(const Json& j, const char* name, T fallback) {
    return j.contains(name) && !j[name].is_null() ? j[name].get<T>() : fallback;
}

}  // namespace

KindRun& RunRecord::kind(const std::string& name) {
    for (KindRun& k : kinds)
        if (k.kind == name) return k;
    KindRun& k = kinds.emplace_back();
    k.kind = name;
    return k;
}

const KindRun* RunRecord::find_kind(const std::string& name) const {
    for (const KindRun& k : kinds)
        if (k.kind == name) return &k;
    return nullptr;
}

std::optional<long long> RunRecord::seconds() const {
    const auto a = utc_seconds(started_at), b = utc_seconds(ended_at);
    if (!a || !b) return std::nullopt;
    return *b - *a;
}

Json to_json(const KindRun& k) {
    Json j = {{"kind", k.kind}, {"push", k.push}, {"status", k.status}};
    if (k.push) {
        put(j, "read", k.read);
        put(j, "sent", k.sent);
        put(j, "counted", k.counted);
        put(j, "unchanged", k.unchanged);
        j["refused"] = k.refused;
        j["keys_gone"] = k.keys_gone;
        j["parts"] = k.parts;
    } else {
        j["deliveries"] = k.deliveries;
        j["records"] = k.records;
        if (k.inserted || k.already_there) {
            j["inserted"] = k.inserted;
            j["already_there"] = k.already_there;
        }
        if (k.other_values) {
            j["other_values"] = k.other_values;
            j["other_value_keys"] = k.other_value_keys;
        }
    }
    if (!k.warnings.empty()) j["warnings"] = k.warnings;
    if (!k.outputs.empty()) {
        Json outs = Json::array();
        for (const RunOutput& o : k.outputs) {
            Json oj = {{"output", o.target}, {"written", o.written}};
            put(oj, "delivery", o.delivery);
            outs.push_back(std::move(oj));
        }
        j["outputs"] = std::move(outs);
    }
    if (!k.error.empty()) j["error"] = k.error;
    return j;
}

Json to_json(const RunRecord& r) {
    Json j = {{"run", r.id},
              {"started_at", r.started_at},
              {"ended_at", r.ended_at.empty() ? Json(nullptr) : Json(r.ended_at)},
              {"command", r.command},
              {"version", r.version},
              {"pid", r.pid},
              {"dry_run", r.dry_run},
              {"exit_status", r.exit_status ? Json(*r.exit_status) : Json(nullptr)}};
    if (!r.error.empty()) j["error"] = r.error;
    j["not_written_out"] = r.not_written_out;
    Json kinds = Json::array();
    for (const KindRun& k : r.kinds) kinds.push_back(to_json(k));
    j["kinds"] = std::move(kinds);
    return j;
}

RunRecord run_from_json(const Json& j) {
    RunRecord r;
    try {
        r.id = get_or<std::int64_t>(j, "run", 0);
        r.started_at = get_or<std::string>(j, "started_at", "");
        r.ended_at = get_or<std::string>(j, "ended_at", "");
        r.command = get_or<std::string>(j, "command", "");
        r.version = get_or<std::string>(j, "version", "");
        r.pid = get_or<long>(j, "pid", 0);
        r.dry_run = get_or<bool>(j, "dry_run", false);
        r.exit_status = get_opt<int>(j, "exit_status");
        r.error = get_or<std::string>(j, "error", "");
        r.not_written_out = get_or<std::size_t>(j, "not_written_out", 0);
        if (j.contains("kinds"))
            for (const Json& kj : j["kinds"]) {
                KindRun k;
                k.kind = get_or<std::string>(kj, "kind", "");
                k.status = get_or<std::string>(kj, "status", "");
                k.push = get_or<bool>(kj, "push", false);
                k.read = get_opt<std::size_t>(kj, "read");
                k.sent = get_opt<std::size_t>(kj, "sent");
                k.counted = get_opt<std::size_t>(kj, "counted");
                k.unchanged = get_opt<std::size_t>(kj, "unchanged");
                k.refused = get_or<std::size_t>(kj, "refused", 0);
                k.keys_gone = get_or<std::size_t>(kj, "keys_gone", 0);
                k.parts = get_or<std::size_t>(kj, "parts", 0);
                k.deliveries = get_or<std::size_t>(kj, "deliveries", 0);
                k.records = get_or<std::size_t>(kj, "records", 0);
                k.inserted = get_or<std::size_t>(kj, "inserted", 0);
                k.already_there = get_or<std::size_t>(kj, "already_there", 0);
                k.other_values = get_or<std::size_t>(kj, "other_values", 0);
                if (kj.contains("other_value_keys"))
                    k.other_value_keys = kj["other_value_keys"].get<std::vector<std::string>>();
                if (kj.contains("warnings"))
                    k.warnings = kj["warnings"].get<std::vector<std::string>>();
                if (kj.contains("outputs"))
                    for (const Json& oj : kj["outputs"])
                        k.outputs.push_back({get_or<std::string>(oj, "output", ""),
                                             get_or<bool>(oj, "written", false),
                                             get_opt<std::int64_t>(oj, "delivery")});
                k.error = get_or<std::string>(kj, "error", "");
                r.kinds.push_back(std::move(k));
            }
    } catch (const Json::exception& e) {
        throw run_error(std::string("a run record that does not read: ") + e.what());
    }
    return r;
}

RunHistory::RunHistory(Journal& journal) : journal_(journal) {
    char* error = nullptr;
    if (sqlite3_exec(journal.handle(), kRunsTable, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string why = error ? error : sqlite3_errmsg(journal.handle());
        sqlite3_free(error);
        throw run_error("cannot keep the runs in the journal " + journal.file().string() + ": " +
                        why);
    }
}

void RunHistory::begin(RunRecord& run, int history_days) {
    if (run.started_at.empty()) run.started_at = utc_now();
    if (run.pid == 0) run.pid = static_cast<long>(getpid());
    Statement st = prepare(journal_,
                           "INSERT INTO runs (started_at, command, dry_run, pid, record)"
                           " VALUES (?, ?, ?, ?, '{}')",
                           "note");
    bind_text(st.get(), 1, run.started_at);
    bind_text(st.get(), 2, run.command);
    sqlite3_bind_int(st.get(), 3, run.dry_run ? 1 : 0);
    sqlite3_bind_int64(st.get(), 4, run.pid);
    done(journal_, st.get(), "note");
    run.id = sqlite3_last_insert_rowid(journal_.handle());
    st = prepare(journal_, "UPDATE runs SET record = ? WHERE id = ?", "note");
    bind_text(st.get(), 1, to_json(run).dump());
    sqlite3_bind_int64(st.get(), 2, run.id);
    done(journal_, st.get(), "note");
    if (history_days > 0) {
        if (const auto start = utc_seconds(run.started_at)) {
            st = prepare(journal_, "DELETE FROM runs WHERE started_at < ?", "prune");
            bind_text(st.get(), 1, utc_text(*start - static_cast<long long>(history_days) * 86400));
            done(journal_, st.get(), "prune");
        }
    }
}

void RunHistory::finish(RunRecord& run) {
    if (run.ended_at.empty()) run.ended_at = utc_now();
    if (run.id == 0) begin(run, 0);
    Statement st = prepare(
        journal_, "UPDATE runs SET ended_at = ?, exit_status = ?, record = ? WHERE id = ?", "note");
    bind_text(st.get(), 1, run.ended_at);
    if (run.exit_status)
        sqlite3_bind_int(st.get(), 2, *run.exit_status);
    else
        sqlite3_bind_null(st.get(), 2);
    bind_text(st.get(), 3, to_json(run).dump());
    sqlite3_bind_int64(st.get(), 4, run.id);
    done(journal_, st.get(), "note");
}

std::vector<RunRecord> RunHistory::list(const RunFilter& filter) const {
    Statement st =
        prepare(journal_, "SELECT id, record FROM runs WHERE started_at >= ? ORDER BY id", "read");
    bind_text(st.get(), 1, filter.since.value_or(""));
    std::vector<RunRecord> out;
    for (;;) {
        const int rc = sqlite3_step(st.get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) throw run_error(failure_of(journal_.handle(), journal_, "read"));
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 1));
        RunRecord r;
        try {
            r = run_from_json(Json::parse(text ? text : "{}"));
        } catch (const std::exception& e) {
            throw run_error("the journal " + journal_.file().string() + " holds run " +
                            std::to_string(sqlite3_column_int64(st.get(), 0)) +
                            " damaged: " + e.what());
        }
        r.id = sqlite3_column_int64(st.get(), 0);
        if (filter.kind && !r.find_kind(*filter.kind)) continue;
        if (filter.failed && r.succeeded()) continue;
        out.push_back(std::move(r));
    }
    return out;
}

std::string utc_text(long long seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string utc_now() { return utc_text(static_cast<long long>(std::time(nullptr))); }

std::optional<long long> utc_seconds(const std::string& iso) {
    std::tm tm{};
    const char* formats[] = {"%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%MZ",
                             "%Y-%m-%dT%H:%M", "%Y-%m-%d"};
    for (const char* f : formats) {
        tm = {};
        const char* end = strptime(iso.c_str(), f, &tm);
        if (end && *end == '\0') return static_cast<long long>(timegm(&tm));
    }
    return std::nullopt;
}

std::optional<std::string> since_time(const std::string& text, long long now) {
    if (const auto t = utc_seconds(text)) return utc_text(*t);
    if (text.size() < 2) return std::nullopt;
    const std::string digits = text.substr(0, text.size() - 1);
    if (!std::all_of(digits.begin(), digits.end(),
                     [](unsigned char c) { return std::isdigit(c); }) ||
        digits.size() > 9)
        return std::nullopt;
    const long long n = std::stoll(digits);
    switch (text.back()) {
        case 'm':
            return utc_text(now - n * 60);
        case 'h':
            return utc_text(now - n * 3600);
        case 'd':
            return utc_text(now - n * 86400);
        default:
            return std::nullopt;
    }
}

}  // namespace host
