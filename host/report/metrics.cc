/*
 * Turns the recorded runs of one account into gauges in the Prometheus text format, and puts that
 * text in place as a file. metrics_text walks the runs once, oldest first, keeping pointers to the
 * newest ended run, the newest success and the same two per kind; it then passes samples family by
 * family to an Exposition, which adds the labels and gathers the text. write_metrics_file knows
 * nothing of the format: it takes finished text and swaps it in by rename, so a failure before the
 * rename leaves the earlier file as it was.
 */
#include "report/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>

#include "common/failure.h"

namespace host {

namespace fs = std::filesystem;

namespace {

// A label value: backslash, double quote and line feed escaped.
std::string label_value(const std::string& s) {
    // A value M"1\00 comes out as M\"1\\00. Left unescaped, the quote would end the label early
    // and the rest of the line would not parse.
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Gathers the text of the families in the order they are added. Each call to family writes a
// complete block, so a family's samples stay together under one HELP and TYPE line, as the format
// asks.
class Exposition {
  public:
    // The account's labels are escaped and joined once, without braces, so that family can append
    // a kind label before it closes the brace.
    explicit Exposition(const Account& a)
        : account_("merchant=\"" + label_value(a.merchant) + "\",company=\"" +
                   label_value(a.company) + "\"") {}

    // One metric family: its help, then its samples, each with the account's labels
    // and its own (`kind`, when not empty).
    void family(const std::string& name, const std::string& help,
                const std::vector<std::pair<std::string, double>>& samples) {
        // A family without samples leaves no trace, not even its HELP line. Callers can therefore
        // pass an empty list for "not known" without checking first.
        if (samples.empty()) return;
        out_ << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " gauge\n";
        for (const auto& [kind, value] : samples) {
            out_ << name << '{' << account_;
            if (!kind.empty()) out_ << ",kind=\"" << label_value(kind) << '"';
            std::ostringstream v;
            // The default of 6 significant digits would write 1799063102 as 1.79906e+09 and lose
            // the seconds. With 15 digits, Unix times and ordinary counts come out as whole
            // numbers.
            v.precision(15);
            v << value;
            out_ << "} " << v.str() << '\n';
        }
    }
    std::string text() const { return out_.str(); }

  private:
    std::string account_;
    std::ostringstream out_;
};

// A time that cannot be parsed becomes 0, which reads as 1970 in a dashboard, rather than stopping
// the whole file from being written.
double seconds_of(const std::string& iso) {
    const auto s = utc_seconds(iso);
    return s ? static_cast<double>(*s) : 0;
}

// The status "none" counts as success beside "ok". The status report uses the same test, so change
// both together or the two will disagree on a kind's last success.
bool kind_succeeded(const KindRun& k) { return k.status == "ok" || k.status == "none"; }

}  // namespace

std::string metrics_text(const MetricsInput& in) {
    Exposition x(in.account);
    // These pointers, and those in the maps below, point into in.runs. They hold because the
    // vector is not touched here and what is returned is plain text.
    const RunRecord* last = nullptr;
    const RunRecord* last_success = nullptr;
    // Per kind, in the order first seen: its last run and its last success.
    std::vector<std::string> kinds;
    std::map<std::string, std::pair<const RunRecord*, const KindRun*>> kind_last;
    std::map<std::string, const RunRecord*> kind_success;
    for (const RunRecord& r : in.runs) {
        // Runs still going and dry runs are left out before anything is recorded. The dereference
        // of last->exit_status further down counts on `last` being an ended run.
        if (!r.ended() || r.dry_run) continue;
        // Since the runs come oldest first, plain overwriting leaves the newest one here and in
        // the maps. Runs in another order would give wrong values without any error.
        last = &r;
        if (r.succeeded()) last_success = &r;
        for (const KindRun& k : r.kinds) {
            // This test has to come before the assignment below, which creates the entry; the
            // other way round, no kind would ever be listed.
            if (!kind_last.count(k.kind)) kinds.push_back(k.kind);
            kind_last[k.kind] = {&r, &k};
            // A kind is judged by its own status and not by the run's. A run that ended with 3
            // still moves on the last success of a kind that went through.
            if (kind_succeeded(k)) kind_success[k.kind] = &r;
        }
    }
    using Samples = std::vector<std::pair<std::string, double>>;
    // The empty kind tells family to write no kind label, as fits a value that belongs to the
    // whole account.
    auto one = [](double v) { return Samples{{"", v}}; };
    if (last) {
        x.family("bridge_last_run_timestamp_seconds", "When the last run ended (Unix time).",
                 one(seconds_of(last->ended_at)));
        x.family("bridge_last_run_duration_seconds", "How long the last run took.",
                 one(static_cast<double>(last->seconds().value_or(0))));
        x.family("bridge_last_run_exit_status",
                 "The exit status of the last run (0 ok, 1 failed, 3 waiting, 4 bad rows skipped).",
                 one(*last->exit_status));
    }
    // Without a success the family is missing rather than 0, so "never succeeded" is not mistaken
    // for a very old time.
    if (last_success)
        x.family("bridge_last_success_timestamp_seconds",
                 "When the last run that ended with status 0 ended (Unix time).",
                 one(seconds_of(last_success->ended_at)));

    // Collects one figure per kind from that kind's last run, for one direction: pushed kinds when
    // `push` is true, pulled ones otherwise. An empty result from `value` drops the sample.
    // Looking up kind_last with [] adds nothing, because `kinds` holds just the names already in
    // it.
    auto per_kind = [&](auto&& value, bool push) {
        Samples s;
        for (const std::string& k : kinds) {
            const auto& [run, kind] = kind_last[k];
            if (kind->push != push) continue;
            if (auto v = value(*run, *kind)) s.emplace_back(k, *v);
        }
        return s;
    };
    using Opt = std::optional<double>;
    // Keeps "not recorded" apart from zero: an empty count gives no sample, a count of 0 gives a
    // sample of 0.
    auto count = [](const std::optional<std::size_t>& v) {
        return v ? Opt(static_cast<double>(*v)) : Opt();
    };
    // The times are given for pushed and pulled kinds alike, so per_kind with its direction is not
    // used. A kind that has not succeeded yet appears in last_run but not in last_ok.
    Samples last_run, last_ok;
    for (const std::string& k : kinds) {
        last_run.emplace_back(k, seconds_of(kind_last[k].first->ended_at));
        if (kind_success.count(k)) last_ok.emplace_back(k, seconds_of(kind_success[k]->ended_at));
    }
    x.family("bridge_kind_last_run_timestamp_seconds",
             "When the last run that took up this kind ended (Unix time).", last_run);
    x.family("bridge_kind_last_success_timestamp_seconds",
             "When the last run in which this kind succeeded ended (Unix time).", last_ok);
    x.family("bridge_rows_read", "Rows the query of this kind read, in its last run.",
             per_kind([&](const RunRecord&, const KindRun& r) { return count(r.read); }, true));
    x.family("bridge_rows_sent", "Rows of this kind sent to the server, in its last run.",
             per_kind([&](const RunRecord&, const KindRun& r) { return count(r.sent); }, true));
    x.family("bridge_rows_counted",
             "Rows of this kind the server counted as stored, in its last run.",
             per_kind([&](const RunRecord&, const KindRun& r) { return count(r.counted); }, true));
    x.family(
        "bridge_rows_unchanged",
        "Rows of this kind not sent again (unchanged since confirmed), in its last run.",
        per_kind([&](const RunRecord&, const KindRun& r) { return count(r.unchanged); }, true));
    x.family("bridge_bad_rows", "Rows of this kind refused before sending, in its last run.",
             per_kind([&](const RunRecord&, const KindRun& r) { return count(r.refused); }, true));
    x.family(
        "bridge_keys_gone",
        "Keys the server was sent that the shop's table no longer holds, in its last run.",
        per_kind([&](const RunRecord&, const KindRun& r) { return count(r.keys_gone); }, true));
    x.family(
        "bridge_deliveries_received", "Deliveries of this kind received, in its last run.",
        per_kind([&](const RunRecord&, const KindRun& r) { return count(r.deliveries); }, false));
    x.family("bridge_records_received", "Records of this kind received, in its last run.",
             per_kind([&](const RunRecord&, const KindRun& r) { return count(r.records); }, false));
    // This family and the next are written even when the count is 0 and no run has ended, so the
    // text is not empty for a new account.
    x.family("bridge_deliveries_not_written_out",
             "Outputs of deliveries kept in the journal and not written out (bridge journal list).",
             one(static_cast<double>(in.deliveries_not_written_out)));
    x.family("bridge_records_not_written_out",
             "Records of the deliveries not written out, counted once per output.",
             one(static_cast<double>(in.records_not_written_out)));
    return x.text();
}

void write_metrics_file(const fs::path& file, const std::string& text) {
    // A bare name such as bridge.prom has an empty parent path and means the current folder. The
    // temporary file must lie in the target's own folder, because rename cannot move a file to
    // another file system.
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    // A name the textfile collector skips (it reads *.prom only) until renamed.
    std::string temp = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    // mkstemp replaces the XXXXXX in `temp` with the name it chose, so from here on `temp` is what
    // rename and unlink need. It creates the file with mode 0600, which is why the mode is widened
    // next.
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        throw run_error("cannot write the metrics file " + file.string() + ": " +
                        std::strerror(errno));
    // Readable by the collector, which usually runs as another user.
    fchmod(fd, 0644);
    std::size_t done = 0;
    int err = 0;
    // write may take fewer bytes than asked, so the loop goes on from `done`. A signal that
    // interrupts it before any byte is written is no error and the call is repeated.
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept in a variable because the close and unlink that follow may change errno before
            // the message is built.
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is synced before the rename; otherwise a power cut could leave the new name on a
    // file whose contents never reached the disk.
    if (!err && fsync(fd) != 0) err = errno;
    // The descriptor is closed even after an error, and a failing close does not replace the first
    // error found.
    if (close(fd) != 0 && !err) err = errno;
    // The rename is tried just when all steps before it succeeded, so a short or unsynced file
    // does not take the place of the old one.
    if (!err && rename(temp.c_str(), file.c_str()) != 0) err = errno;
    if (err) {
        unlink(temp.c_str());
        throw run_error("cannot write the metrics file " + file.string() + ": " +
                        std::strerror(err));
    }
}

}  // namespace host
