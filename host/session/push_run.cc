#include "session/push_run.h"

#include <algorithm>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "automation/error.h"
#include "automation/raii.h"
#include "common/failure.h"
#include "session/push_progress.h"
#include "session/retry.h"

namespace host {

using automation::ComPtr;

namespace {

constexpr HRESULT kOverflow = automation::hresult_from_error_number(automation::errors::kOverflow);

}  // namespace

std::string query_for(const PushKind& kind, const std::optional<std::string>& flag,
                      const Profile* profile) {
    if (flag) return *flag;
    if (profile) {
        if (auto it = profile->queries.find(std::string(kind.name)); it != profile->queries.end())
            return it->second;
    }
    return std::string(kind.default_query);
}

Table load(Console& c, const PushKind& kind, const DatabaseAccess& database,
           const std::string& query) {
    c.progress("reading " + std::string(kind.name) + " from " + database.name + " ...");
    const std::string hint =
        query == kind.default_query
            ? std::string("; the default query of ") + std::string(kind.name) +
                  " reads the tables of examples/shop.sql: give your own with --query, or as `" +
                  std::string(kind.name) + ".query = SELECT ...` in the profile's [push]"
            : std::string();
    Table table = read_table(database, query, hint);
    check_sendable(kind, table);
    return table;
}

void push_rows(Console& c, Run& run, const PushKind& kind, const Table& table, const PushPlan& plan,
               bool incremental, int part_size, Pushed& done) {
    done.planned = true;
    done.table = table.rows.size();
    done.unchanged = plan.unchanged;
    const std::size_t n = plan.rows.size();
    if (n == 0 && incremental) return;
    const std::size_t size = static_cast<std::size_t>(part_size);
    const std::size_t parts = n == 0 ? 1 : (n + size - 1) / size;
    PushProgress progress(c, std::string(kind.name), n, parts);
    std::size_t next_key = 0;
    for (std::size_t p = 0; p < parts; ++p) {
        const std::size_t begin = p * size, end = std::min(n, begin + size);
        const std::span<const std::size_t> rows(plan.rows.data() + begin, end - begin);
        const std::string part = parts == 1 ? std::string()
                                            : "part " + std::to_string(p + 1) + " of " +
                                                  std::to_string(parts) + " (rows " +
                                                  with_commas(rows.front() + 1) + " to " +
                                                  with_commas(rows.back() + 1) + " of the table)";
        if (!c.progress_enabled())
            c.progress("sending " + std::to_string(rows.size()) + " " + std::string(kind.name) +
                       (part.empty() ? "" : ", " + part) + " ...");
        progress.sending(p, rows.size());
        SHORT count = 0;
        try {
            count = with_retries(c, run.settings.retry, std::string(kind.name), [&] {
                // A new recordset each try: the failed call has walked the last one.
                const ComPtr<recordset::_Recordset> rs = make_recordset(table, rows);
                return run.session->push(kind, rs.get());
            });
        } catch (const Failure& f) {
            // Unless it never reached the server, the part went out whole.
            if (!never_reached_the_server(f)) {
                ++done.parts;
                done.sent += rows.size();
            }
            std::string why = f.what();
            if (f.hr() == kOverflow)
                why += " (the server counted more than 32,767 rows, more than were sent)";
            throw run_error((part.empty() ? "" : part + ": ") + why +
                                (p > 0 ? "; the parts before it were stored" : ""),
                            f.hr());
        }
        ++done.parts;
        done.sent += rows.size();
        if (count > 0) done.counted += static_cast<std::size_t>(count);
        if (count != static_cast<long>(rows.size()))
            throw run_error(
                (part.empty() ? std::string() : part + ": ") + "the server counted " +
                std::to_string(count) + " of " + std::to_string(rows.size()) + " rows sent" +
                (count < static_cast<long>(rows.size()) ? "; not every row may have been stored"
                                                        : "; more than were sent") +
                (p > 0 ? " (the parts before it were stored)" : ""));
        // Confirmed: keep the hashes of the keys whose last row was in this part.
        std::vector<std::pair<std::string, std::string>> confirmed;
        for (; next_key < plan.keys.size() && plan.keys[next_key].last < end; ++next_key)
            confirmed.emplace_back(plan.keys[next_key].key, plan.keys[next_key].hash);
        if (!run.dry()) run.journal->confirm(std::string(kind.name), confirmed);
        progress.confirmed(p, rows.size());
    }
}

void push_kind(Console& c, Run& run, const PushKind& kind, const Table& table, bool incremental,
               int part_size, Pushed& done) {
    const std::map<std::string, std::string> confirmed =
        incremental ? run.journal->confirmed(std::string(kind.name))
                    : std::map<std::string, std::string>();
    const PushPlan plan = plan_push(kind, table, incremental ? &confirmed : nullptr);
    push_rows(c, run, kind, table, plan, incremental, part_size, done);
}

void note_push(KindRun& note, const Pushed& done) {
    note.push = true;
    if (!done.planned) return;
    note.read = done.table;
    note.sent = done.sent;
    note.counted = done.counted;
    note.unchanged = done.unchanged;
    note.parts = done.parts;
}

void check_min_rows(const PushKind& kind, const Table& table, const Profile* profile) {
    if (!profile) return;
    const auto it = profile->min_rows.find(std::string(kind.name));
    if (it == profile->min_rows.end() || table.rows.size() >= static_cast<std::size_t>(it->second))
        return;
    throw Failure(ExitCode::waiting,
                  std::string(kind.name) + ": the query read " + std::to_string(table.rows.size()) +
                      " rows, fewer than " + std::string(kind.name) +
                      ".min-rows = " + std::to_string(it->second) +
                      " of the profile; nothing was sent (is the table emptied, or the schema "
                      "another?)");
}

}  // namespace host
