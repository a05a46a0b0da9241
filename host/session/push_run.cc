#include "session/push_run.h"

#include <algorithm>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "automation/error.h"
#include "automation/raii.h"
#include "common/failure.h"
#include "session/bad_rows.h"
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

// The text of the ERROR element of the server's reply to the last upload, as a
// message quotes it; empty when the reply holds none. The library returns only
// the count: the reply's bytes come from the run's scratch file.
std::string server_reason(const RawReplies& raw) {
    const std::string error = raw.outline().error;
    return error.empty() ? std::string() : escaped_text(error, 200);
}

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
    PushReader reader(kind, choices.by_position);
    read_rows(database, query, hint, reader.sink());
    PreparedPush push = reader.finish();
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
        throw run_error(bad_rows_message(kind, push.columns, check, file) +
                            "\n(--skip-bad-rows, or `" + name +
                            ".skip-bad-rows = yes` in the profile's [push], sends the other rows)",
                        check.any_null ? std::optional<HRESULT>(kInvalidUseOfNull) : std::nullopt);
    std::string text = bad_rows_message(kind, push.columns, check, file);
    const std::string refused = "; nothing was sent";
    text.replace(text.find(refused), refused.size(), "; they are left out and the others sent");
    c.warning(text);
    return push;
}

namespace {

// Sends one part (all of `part`'s rows), checking the server's count, and
// keeps the hashes of its keys once confirmed. `rows`: the part's row numbers
// in the query. Throws run_error naming the part; `done` holds what was sent.
void send_part(Console& c, Run& run, const PushKind& kind, const Table& part,
               const std::vector<std::size_t>& rows,
               const std::vector<std::pair<std::string, std::string>>& keys, std::size_t p,
               std::size_t parts, PushProgress& progress, Pushed& done) {
    const std::string name(kind.name);
    const std::string label = parts <= 1 || rows.empty()
                                  ? std::string()
                                  : "part " + std::to_string(p + 1) + " of " +
                                        std::to_string(parts) + " (rows " +
                                        with_commas(rows.front() + 1) + " to " +
                                        with_commas(rows.back() + 1) + " of the table)";
    if (!c.progress_enabled())
        c.progress("sending " + std::to_string(part.rows.size()) + " " + name +
                   (label.empty() ? "" : ", " + label) + " ...");
    progress.sending(p, part.rows.size());
    // Each upload's reply lands there; made before the first, so the library writes it.
    RawReplies& raw = raw_replies(run);
    // "the server refused part 2 of 3 (rows ...): <its ERROR text> (<what failed>)"
    auto refusal = [&](const std::string& what) {
        const std::string reason = server_reason(raw);
        if (reason.empty()) return (label.empty() ? std::string() : label + ": ") + what;
        return "the server refused " + (label.empty() ? "the " + name + " upload" : label) + ": " +
               reason + " (" + what + ")";
    };
    SHORT count = 0;
    try {
        count = with_retries(c, run.settings.retry, name, [&] {
            // A new recordset each try: the failed call has walked the last one.
            const ComPtr<recordset::_Recordset> rs = make_recordset(part);
            raw.clear();
            return run.session->push(kind, rs.get());
        });
    } catch (const Failure& f) {
        // Unless it never reached the server, the part went out whole.
        if (!never_reached_the_server(f)) {
            ++done.parts;
            done.sent += part.rows.size();
        }
        std::string why = f.what();
        if (f.hr() == kOverflow)
            why += " (the server counted more than 32,767 rows, more than were sent)";
        throw run_error(refusal(why) + (p > 0 ? "; the parts before it were stored" : ""), f.hr());
    }
    ++done.parts;
    done.sent += part.rows.size();
    if (count > 0) done.counted += static_cast<std::size_t>(count);
    const auto n = static_cast<long>(part.rows.size());
    if (count != n)
        throw run_error(refusal("the server counted " + std::to_string(count) + " of " +
                                std::to_string(n) + " rows sent" +
                                (count < n ? "; not every row may have been stored"
                                           : "; more than were sent")) +
                        (p > 0 ? " (the parts before it were stored)" : ""));
    if (!run.dry()) run.journal->confirm(name, keys);
    progress.confirmed(p, part.rows.size());
}

}  // namespace

void push_kind(Console& c, Run& run, const PushKind& kind, const DatabaseAccess& database,
               const std::string& query, const PreparedPush& push, bool incremental, int part_size,
               Pushed& done, Json& report) {
    const std::string name(kind.name);
    const std::vector<RowMark>& rows = push.rows;
    const std::vector<bool>& bad = push.check.is_bad;

    // The rows by key, to find a key of the journal or of the second reading.
    std::vector<std::size_t> by_key;
    by_key.reserve(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r)
        if (!rows[r].null_key) by_key.push_back(r);
    std::stable_sort(by_key.begin(), by_key.end(),
                     [&](std::size_t a, std::size_t b) { return rows[a].key < rows[b].key; });
    auto find = [&](const std::string& key) -> std::optional<std::size_t> {
        const auto it =
            std::lower_bound(by_key.begin(), by_key.end(), key,
                             [&](std::size_t r, const std::string& k) { return rows[r].key < k; });
        if (it == by_key.end() || rows[*it].key != key) return std::nullopt;
        return *it;
    };

    // Every key the server confirmed, also for a whole push: one the query no longer gives
    // is told; for an incremental push, a row the server has as it is stays here.
    std::vector<bool> send(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) send[r] = !bad[r];
    std::vector<std::string> gone;
    run.journal->each_confirmed(name, [&](const std::string& key, const std::string& hash) {
        const std::optional<std::size_t> r = find(key);
        if (!r) {
            gone.push_back(key);
        } else if (incremental && !bad[*r] && hex(rows[*r].hash) == hash) {
            send[*r] = false;
            ++done.unchanged;
        }
    });
    std::sort(gone.begin(), gone.end());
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
    done.planned = true;
    done.table = rows.size();
    done.left_out = push.check.bad.size();
    const std::size_t n = static_cast<std::size_t>(std::count(send.begin(), send.end(), true));
    if (n == 0 && incremental) return;

    // The rows are read again, and each one to send goes into the part being
    // filled: no more than one part is held. A row that changed since it was
    // checked is checked again and sent as it is now.
    const std::size_t size = static_cast<std::size_t>(part_size);
    const std::size_t parts = n == 0 ? 1 : (n + size - 1) / size;
    PushProgress progress(c, name, n, parts);
    Table part;
    part.columns = push.columns;
    std::vector<std::size_t> part_rows;
    std::vector<std::pair<std::string, std::string>> part_keys;
    std::size_t p = 0;
    auto flush = [&] {
        send_part(c, run, kind, part, part_rows, part_keys, p++, parts, progress, done);
        part.rows.clear();
        part_rows.clear();
        part_keys.clear();
    };
    std::vector<bool> sent(rows.size(), false);
    std::size_t changed = 0, left = 0;
    RowChecker recheck(kind, push.columns);
    std::size_t read = 0;
    const auto key_col = static_cast<std::size_t>(kind.key_column);
    read_rows(database, query, {},
              RowSink{[&](const std::vector<std::string>& names) {
                          if (names != push.query_columns)
                              throw run_error(name +
                                              ": the query's columns changed since they were "
                                              "checked; nothing was sent");
                      },
                      [&](std::vector<Cell>& cells) {
                          std::vector<Cell> placed = arrange_row(kind, push.map, cells);
                          const std::size_t at = read++;
                          const std::optional<std::string> key_or = key_text(placed[key_col]);
                          if (!key_or) return;
                          const std::string& key = *key_or;
                          const std::optional<std::size_t> r = find(key);
                          if (!r) {
                              ++changed;  // new since the check: it goes with the next run
                              return;
                          }
                          if (!send[*r] || sent[*r]) return;
                          sent[*r] = true;
                          if (recheck.check(at, placed)) {
                              ++changed;
                              ++left;
                              return;
                          }
                          const Sha256 hash = row_hash(kind, placed);
                          if (hash != rows[*r].hash) ++changed;
                          part.rows.push_back(std::move(placed));
                          part_rows.push_back(*r);
                          part_keys.emplace_back(key, hex(hash));
                          if (part.rows.size() == size) flush();
                      }});
    if (!part.rows.empty() || p == 0) flush();  // the last part; a whole push of nothing sends one
    for (std::size_t r = 0; r < rows.size(); ++r)
        if (send[r] && !sent[r]) ++changed;
    if (changed)
        c.warning(name + ": " + std::to_string(changed) +
                  " rows changed in the database while the push read them; those sent went as "
                  "they were read then" +
                  (left ? " (" + std::to_string(left) + " of them could no longer be sent)"
                        : std::string()) +
                  ", the others go with the next run");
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

void note_push(KindRun& note, const Pushed& done) {
    note.push = true;
    if (!done.planned) return;
    note.read = done.table;
    note.sent = done.sent;
    note.counted = done.counted;
    note.unchanged = done.unchanged;
    note.parts = done.parts;
    note.refused = done.left_out;
    note.keys_gone = done.gone;
}

void check_min_rows(const PushKind& kind, std::size_t rows, const Profile* profile) {
    if (!profile) return;
    const auto it = profile->min_rows.find(std::string(kind.name));
    if (it == profile->min_rows.end() || rows >= static_cast<std::size_t>(it->second)) return;
    throw Failure(ExitCode::waiting,
                  std::string(kind.name) + ": the query read " + std::to_string(rows) +
                      " rows, fewer than " + std::string(kind.name) +
                      ".min-rows = " + std::to_string(it->second) +
                      " of the profile; nothing was sent (is the table emptied, or the schema "
                      "another?)");
}

}  // namespace host
