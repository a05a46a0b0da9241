/*
 * Judges the state of an account from its recorded runs and shows the verdict as text or JSON.
 * status_of does all the judging: one pass over the runs, oldest first, gathers the last run, the
 * successes and what waits, and later steps add dead runs, staleness, the list of problems and the
 * exit code. status_text and status_json only lay out that result, and need the same StatusInput
 * it was made from, because Status holds pointers into its runs. lock_is_held probes the lock
 * file, which is how a caller can tell a running process from a dead one.
 */
#include "report/status.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace host {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// A kind with status "none" succeeded as much as one with "ok". The metrics file applies the same
// rule, and the two should stay alike.
bool kind_succeeded(const KindRun& k) { return k.status == "ok" || k.status == "none"; }

// A word for the shell: single-quoted, inner quotes closed and escaped.
std::string shell_word(const std::string& s) {
    // The word it's becomes 'it'\''s': close the quote, add an escaped quote, open it again. An
    // empty string becomes '', which the shell still sees as a word.
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Adds the age to a time, and gives the text back as it stands when it cannot be parsed. A time
// later than now, as after a clock change, shows as 0 s and not as a negative age.
std::string when(const StatusInput& in, const std::string& iso) {
    const auto t = utc_seconds(iso);
    if (!t) return iso;
    return iso + " (" + age_text(std::max(0LL, in.now - *t)) + " ago)";
}

// 130 and 143 follow the shell's custom of 128 plus the signal number: 2 for an interrupt, 15 for
// a request to terminate.
std::string exit_word(int status) {
    switch (status) {
        case 0:
            return "ok";
        case 1:
            return "failed";
        case 2:
            return "wrong usage";
        case 3:
            return "waiting";
        case 4:
            return "bad rows skipped";
        case 130:
            return "interrupted";
        case 143:
            return "terminated";
        default:
            return "exit " + std::to_string(status);
    }
}

}  // namespace

// Gives at most two units and rounds down, leaving out a second unit of zero: 119 gives "1 min",
// 5400 gives "1 h 30 min", 3659 gives "1 h" and 90000 gives "1 d 1 h". Negative values are not
// handled, so callers clamp them first.
std::string age_text(long long s) {
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min";
    if (s < 86400)
        return std::to_string(s / 3600) + " h" +
               (s % 3600 >= 60 ? " " + std::to_string(s % 3600 / 60) + " min" : "");
    return std::to_string(s / 86400) + " d" +
           (s % 86400 >= 3600 ? " " + std::to_string(s % 86400 / 3600) + " h" : "");
}

// Opens the lock file without O_CREAT, so that asking leaves no file behind. A file that is
// missing or cannot be opened counts as not held.
bool lock_is_held(const fs::path& lock) {
    const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // LOCK_NB makes the call fail at once instead of waiting for the holder. The lock asked for is
    // shared, so two status calls at the same moment do not take each other for a running sync.
    // Another kind of flock error does not count as held.
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);  // releases the shared lock, when it was taken
    return held;
}

namespace {
// The least bound, in seconds, that is worked out from the runs. A bound given by the user may be
// shorter.
constexpr long long kShortestStaleAfter = 600;
}  // namespace

// The result points into in.runs, so `in` must outlive it and its runs must not be changed
// meanwhile. The runs are expected oldest first: later ones overwrite earlier ones.
Status status_of(const StatusInput& in) {
    Status st;
    std::vector<std::string> kinds;
    std::map<std::string, const RunRecord*> success;
    std::map<std::string, std::pair<std::size_t, std::size_t>> push_waits;  // bad rows, keys gone
    std::vector<long long> starts;
    for (const RunRecord& r : in.runs) {
        if (r.dry_run) continue;
        // Taken before the check for an end, so runs that died or are still going count towards
        // the usual interval too; dry runs do not.
        if (const auto t = utc_seconds(r.started_at)) starts.push_back(*t);
        if (!r.ended()) continue;
        st.last = &r;
        if (r.succeeded())
            if (const auto t = utc_seconds(r.ended_at)) st.last_success_at = *t;
        for (const KindRun& k : r.kinds) {
            if (std::find(kinds.begin(), kinds.end(), k.kind) == kinds.end())
                kinds.push_back(k.kind);
            if (kind_succeeded(k)) success[k.kind] = &r;
            // The newest push that was not skipped decides, zeros included: a clean push clears
            // the bad rows of an earlier one, while a skipped push leaves them standing, since it
            // looked at no rows.
            if (k.push && k.status != "skipped") push_waits[k.kind] = {k.refused, k.keys_gone};
        }
    }
    // Going through `kinds` and not the map keeps the order in which the kinds were first seen;
    // the map would sort them by name.
    for (const std::string& k : kinds)
        if (success.count(k)) st.last_success.emplace_back(k, success[k]);
    for (const std::string& k : kinds) {
        if (!push_waits.count(k)) continue;
        if (push_waits[k].first) st.bad_rows.emplace_back(k, push_waits[k].first);
        if (push_waits[k].second) st.keys_gone.emplace_back(k, push_waits[k].second);
    }
    // Runs begun after the last one that ended, and not ended: the one holding the
    // lock runs; the others died without a record (killed, or the machine stopped).
    for (auto it = in.runs.rbegin(); it != in.runs.rend() && &*it != st.last; ++it) {
        // The walk goes from the newest run back, so with the lock held the newest unfinished run
        // is the running one and older ones go to `died`. When no run has ended, st.last is null,
        // the loop has no stop and all runs are looked at.
        if (it->dry_run || it->ended()) continue;
        if (in.lock_held && !st.running)
            st.running = &*it;
        else
            st.died.push_back(&*it);
    }

    // Stale: no success within the bound (given, or twice the usual interval between runs).
    if (in.stale_after) {
        // A given bound is taken as it is, without the ten-minute minimum and however few runs
        // there are.
        st.stale_after = in.stale_after;
    } else if (starts.size() >= 3) {
        // The median is used because one long gap, such as a night without runs, would pull an
        // average far up. With gaps of 900, 900 and 50000 seconds it is 900, and the bound becomes
        // 1800.
        std::vector<long long> gaps;
        for (std::size_t i = 1; i < starts.size(); ++i) gaps.push_back(starts[i] - starts[i - 1]);
        // nth_element puts just the middle gap in its sorted place, which is all that is read.
        // With an even number of gaps that is the larger of the two in the middle.
        std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(gaps.size() / 2),
                         gaps.end());
        // Runs by hand seconds apart make no usual interval shorter than ten minutes.
        st.stale_after = std::max(2 * gaps[gaps.size() / 2], kShortestStaleAfter);
    }
    // Without a start time there is nothing to measure from, so the state is not called stale.
    if (st.stale_after && !starts.empty()) {
        // Before the first success the time runs from the earliest recorded start, which gives a
        // new journal the full bound before it is stale. An age exactly equal to the bound is
        // still accepted.
        const long long since = st.last_success_at.value_or(starts.front());
        st.stale = in.now - since > *st.stale_after;
    }

    // The problems are added in a fixed order, those that make the state failed before those that
    // merely wait. status_text shows the first beside the status, so a new check belongs in the
    // group that fits its weight.
    bool failed = false, waiting = false;
    // A first run still in progress is no failure, though no run has ended yet.
    if (!st.last && !st.running) {
        failed = true;
        st.problems.push_back("no run is recorded in this journal yet");
    }
    // 3 (records wait) and 4 (bad rows skipped) say what waits, which is named below.
    const int last_exit = st.last ? *st.last->exit_status : 0;
    // Leaving out 3 and 4 lets the state return to ok once the waiting outputs are written or the
    // bad rows are gone, without needing another run.
    if (st.last && last_exit != 0 && last_exit != to_int(ExitCode::waiting) && last_exit != 4) {
        failed = true;
        st.problems.push_back("the last run (" + st.last->command + ", " + st.last->started_at +
                              ") ended " + exit_word(*st.last->exit_status) +
                              (st.last->error.empty() ? "" : ": " + st.last->error));
    }
    for (const RunRecord* r : st.died) {
        failed = true;
        st.problems.push_back("run " + std::to_string(r->id) + " (" + r->command + ", started " +
                              r->started_at + ", process " + std::to_string(r->pid) +
                              ") ended without a record: killed, or the machine stopped");
    }
    if (st.stale) {
        failed = true;
        st.problems.push_back("no run succeeded in the last " + age_text(*st.stale_after) +
                              " (stale-after)");
    }
    if (!in.unwritten.empty()) {
        waiting = true;
        st.problems.push_back(std::to_string(in.unwritten.size()) +
                              (in.unwritten.size() == 1 ? " output" : " outputs") +
                              " of deliveries not written out");
    }
    for (const auto& [kind, n] : st.bad_rows) {
        waiting = true;
        st.problems.push_back(std::to_string(n) + " bad rows of " + kind + " were not sent");
    }
    for (const auto& [kind, n] : st.keys_gone) {
        waiting = true;
        st.problems.push_back(std::to_string(n) + " keys of " + kind +
                              " the server holds are gone from the shop's table");
    }
    for (const auto& [file, n] : in.other_journals)
        if (n > 0) {
            waiting = true;
            st.problems.push_back("the journal " + file.string() +
                                  " of the same merchant and company (another URL) holds " +
                                  std::to_string(n) + " outputs not written out");
        }
    // A failure outranks waiting, so a caller that sees the waiting code knows that nothing
    // counted as failed.
    st.exit = failed ? ExitCode::failed : waiting ? ExitCode::waiting : ExitCode::ok;
    return st;
}

std::string status_text(const StatusInput& in, const Status& st) {
    std::ostringstream t;
    auto line = [&](const std::string& head, const std::string& text) {
        std::string h = head;
        // Pads the head to 15 columns, the length of NOT WRITTEN OUT. The max keeps resize from
        // cutting a longer head, which would just push its text to the right.
        h.resize(std::max<std::size_t>(h.size(), 15), ' ');
        t << h << ' ' << text << '\n';
    };
    line("account",
         in.account.url + ", merchant " + in.account.merchant + ", company " + in.account.company);
    line("journal", in.journal.string());
    if (st.last) {
        const auto secs = st.last->seconds();
        line("last run", st.last->command + ", " + when(in, st.last->started_at) +
                             (secs ? ", took " + age_text(*secs) : "") + ", " +
                             exit_word(*st.last->exit_status) + " (exit " +
                             std::to_string(*st.last->exit_status) + ")");
    } else {
        line("last run", "none recorded");
    }
    // A start time that cannot be parsed is replaced by now and shows as 0 s. The max does the
    // same for a start that lies in the future.
    if (st.running)
        line("in progress",
             st.running->command + ", process " + std::to_string(st.running->pid) + ", for " +
                 age_text(
                     std::max(0LL, in.now - utc_seconds(st.running->started_at).value_or(in.now))));
    for (const auto& [kind, run] : st.last_success)
        line("last success", kind + ": " + when(in, run->ended_at));
    // Each line ends with the command that writes the delivery out. When no output is recorded,
    // the placeholder --out FILE is left for the user to fill in.
    for (const Unwritten& u : in.unwritten)
        line("NOT WRITTEN OUT", "delivery " + std::to_string(u.delivery) + " (" +
                                    std::to_string(u.records) + " " + u.kind + ")" +
                                    (u.output ? " to " + u.output->target : std::string()) + ": " +
                                    export_command(in.journal, u.delivery,
                                                   u.output ? u.output->arguments : "--out FILE"));
    for (const auto& [kind, n] : st.bad_rows)
        line("bad rows", kind + ": " + std::to_string(n) + " not sent in its last run");
    for (const auto& [kind, n] : st.keys_gone) line("keys gone", kind + ": " + std::to_string(n));
    for (const auto& [file, n] : in.other_journals)
        if (n > 0)
            line("other journal", file.string() + ": " + std::to_string(n) +
                                      " outputs not written out (bridge journal list --journal " +
                                      shell_word(file.string()) + ")");
    // The line is missing when there is no bound, that is, none was given and fewer than three
    // starts are known.
    if (st.stale_after)
        line(st.stale ? "STALE" : "stale after",
             age_text(*st.stale_after) + " without a successful run" +
                 (st.stale ? ": the last success was " + (st.last_success_at
                                                              ? utc_text(*st.last_success_at)
                                                              : std::string("never"))
                           : std::string()));
    // The first problem stands beside the heading, and the others follow under an empty head so
    // that their text lines up.
    line("status", st.problems.empty() ? std::string("ok") : st.problems.front());
    for (std::size_t i = 1; i < st.problems.size(); ++i) line("", st.problems[i]);
    std::string s = t.str();
    // Drops the last line feed, so the text ends without one.
    if (!s.empty()) s.pop_back();
    return s;
}

// ordered_json keeps the keys in the order they are assigned here, so moving a line changes the
// output. Values that are not known are written as null and empty lists as [] or {}, so a reader
// finds the same top-level keys each time.
Json status_json(const StatusInput& in, const Status& st) {
    Json j;
    j["journal"] = in.journal.string();
    j["account"] = {{"url", in.account.url},
                    {"merchant", in.account.merchant},
                    {"company", in.account.company}};
    j["last_run"] = st.last ? to_json(*st.last) : Json(nullptr);
    j["in_progress"] = st.running ? Json({{"run", st.running->id},
                                          {"command", st.running->command},
                                          {"pid", st.running->pid},
                                          {"started_at", st.running->started_at}})
                                  : Json(nullptr);
    // Made an array at once, because a default Json is null and would be written that way when no
    // run died.
    Json died = Json::array();
    for (const RunRecord* r : st.died) died.push_back(to_json(*r));
    j["ended_without_record"] = died;
    Json success = Json::object();
    for (const auto& [kind, run] : st.last_success) success[kind] = run->ended_at;
    j["last_success"] = success;
    Json waiting = Json::array();
    for (const Unwritten& u : in.unwritten)
        waiting.push_back(
            {{"delivery", u.delivery},
             {"kind", u.kind},
             {"records", u.records},
             {"output", u.output ? Json(u.output->target) : Json(nullptr)},
             {"export", export_command(in.journal, u.delivery,
                                       u.output ? u.output->arguments : "--out FILE")}});
    j["not_written_out"] = waiting;
    Json bad = Json::object(), gone = Json::object();
    for (const auto& [kind, n] : st.bad_rows) bad[kind] = n;
    for (const auto& [kind, n] : st.keys_gone) gone[kind] = n;
    j["bad_rows"] = bad;
    j["keys_gone"] = gone;
    Json others = Json::array();
    // Lists other journals even when nothing waits in them, unlike the text, which leaves out
    // those with 0.
    for (const auto& [file, n] : in.other_journals)
        others.push_back({{"journal", file.string()}, {"not_written_out", n}});
    j["other_journals"] = others;
    j["stale_after_seconds"] = st.stale_after ? Json(*st.stale_after) : Json(nullptr);
    j["stale"] = st.stale;
    j["problems"] = st.problems;
    // True for exit 0 alone; a state that merely waits is not ok here either.
    j["ok"] = st.exit == ExitCode::ok;
    j["exit"] = to_int(st.exit);
    return j;
}

}  // namespace host
