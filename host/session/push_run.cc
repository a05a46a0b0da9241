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

namespace fs = std::filesystem;
using automation::ComPtr;
using Json = nlohmann::ordered_json;

namespace {

constexpr HRESULT kOverflow = automation::hresult_from_error_number(automation::errors::kOverflow);
constexpr HRESULT kInvalidUseOfNull =
    automation::hresult_from_error_number(automation::errors::kInvalidUseOfNull);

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

PushChoices choices_for(const PushKind& kind, const Profile* profile, bool skip_bad_rows) {
    PushChoices choices;
    const std::string name(kind.name);
    choices.by_position = profile && profile->by_position.count(name);
    choices.skip_bad_rows = skip_bad_rows || (profile && profile->skip_bad_rows.count(name));
    return choices;
}

PreparedPush load(Console& c, const PushKind& kind, const DatabaseAccess& database,
                  const std::string& query, const PushChoices& choices,
                  const std::optional<fs::path>& journal, bool dry, Json& report) {
    const std::string name(kind.name);
    c.progress("reading " + name + " from " + database.name + " ...");
    const std::string hint =
        query == kind.default_query
            ? "; the default query of " + name +
                  " reads the tables of examples/shop.sql: give your own with --query, or as `" +
                  name + ".query = SELECT ...` in the profile's [push]"
            : std::string();
    PreparedPush push = prepare_push(kind, read_table(database, query, hint), choices.by_position);
    if (choices.by_position) c.warning(by_position_warning(kind));
    report["columns"] = mapping_json(kind, push);
    const std::vector<std::string> mapping = mapping_lines(kind, push.map, push.query_columns);
    if (dry) {
        std::string text = name + ": query column -> field";
        for (const std::string& line : mapping) text += "\n  " + line;
        const std::vector<std::string> sample = sample_rows(kind, push);
        report["first_rows"] = sample;
        text += "\n" + name + ": the first rows as the server will see them" +
                (sample.empty() ? std::string(": none") : std::string());
        for (const std::string& line : sample) text += "\n  " + line;
        c.say(text);
    } else if (!push.map.not_sent.empty() && c.verbose()) {
        c.progress(name + ": " + mapping.back());
    }

    const RowCheck& check = push.check;
    std::optional<fs::path> file;
    if (journal) {
        file = bad_rows_file(*journal, kind);
        write_bad_rows(*file, check);
    }
    if (check.bad.empty()) return push;
    report["bad_rows"] = bad_rows_json(kind, push);
    if (file) report["bad_rows_file"] = file->string();
    if (!choices.skip_bad_rows)
        throw run_error(bad_rows_message(kind, push.table, check, file) +
                            "\n(--skip-bad-rows, or `" + name +
                            ".skip-bad-rows = yes` in the profile's [push], sends the other rows)",
                        check.any_null ? std::optional<HRESULT>(kInvalidUseOfNull) : std::nullopt);
    std::string text = bad_rows_message(kind, push.table, check, file);
    const std::string refused = "; nothing was sent";
    text.replace(text.find(refused), refused.size(), "; they are left out and the others sent");
    c.warning(text);
    return push;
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

void push_kind(Console& c, Run& run, const PushKind& kind, const PreparedPush& push,
               bool incremental, int part_size, Pushed& done, Json& report) {
    const std::string name(kind.name);
    // Every key the server confirmed, also for a whole push: those gone from the query are told.
    const std::map<std::string, std::string> confirmed = run.journal->confirmed(name);
    const std::vector<std::string> gone = keys_gone(kind, push.table, confirmed);
    done.gone = gone.size();
    report["keys_gone"] = gone;
    if (!gone.empty()) {
        std::string listed;
        for (const std::string& key : gone) listed += (listed.empty() ? "" : ", ") + key;
        c.warning(name + ": " + std::to_string(gone.size()) +
                  (gone.size() == 1 ? " key" : " keys") +
                  " the server confirmed before the query no longer gives; the server keeps "
                  "them (an upload cannot delete): remove them on the shop's side" +
                  (c.verbose() ? ": " + listed : std::string(" (-v or --json lists them)")));
    }
    const std::vector<bool>* leave_out = push.check.bad.empty() ? nullptr : &push.check.is_bad;
    done.left_out = push.check.bad.size();
    const PushPlan plan = plan_push(kind, push.table, incremental ? &confirmed : nullptr, leave_out);
    push_rows(c, run, kind, push.table, plan, incremental, part_size, done);
}

std::string push_summary(const PushKind& kind, const Pushed& done, bool incremental) {
    std::string line = std::string(kind.name) + ": sent " + std::to_string(done.sent) +
                       " rows; the server counted " + std::to_string(done.counted);
    if (done.parts > 1) line += " (" + std::to_string(done.parts) + " parts)";
    if (incremental) line += "; " + std::to_string(done.unchanged) + " rows unchanged";
    if (done.left_out) line += "; " + std::to_string(done.left_out) + " bad rows left out";
    if (done.gone) line += "; " + std::to_string(done.gone) + " keys gone from the query";
    return line;
}

}  // namespace host
