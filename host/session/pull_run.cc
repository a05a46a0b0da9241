#include "session/pull_run.h"

#include <csignal>
#include <filesystem>

#include "automation/raii.h"
#include "common/failure.h"
#include "common/interrupt.h"
#include "data/records.h"
#include "journal/reply_file.h"
#include "session/bad_rows.h"
#include "session/delivery.h"
#include "session/raw_reply.h"
#include "session/retry.h"

namespace host {

namespace fs = std::filesystem;
using automation::ComPtr;

namespace {

// Why a download gave no recordset, from the reply's bytes as they came:
// "none" apart from a reply that is no reply of this kind.
struct NoRecords {
    bool none = true;     // false: the reply was not a reply of this kind
    std::string message;  // for the user
};

NoRecords explain_no_records(const PullKind& kind, const RawReplies& raw) {
    const std::string name(kind.name);
    const ReplyOutline o = raw.outline();
    if (!o.well_formed)
        return {false, "the server's reply is not XML, so it is no " + name + " reply (" +
                           raw.kept_note(kind.name) + ")"};
    if (!o.error.empty() || o.has_count)
        return {false, "the server answered with an error instead of " + name +
                           (o.error.empty() ? std::string() : ": " + escaped_text(o.error, 200)) +
                           " (" + raw.kept_note(kind.name) + ")"};
    return {true, "the server has none"};
}

// A record that holds a value name twice keeps only the last value in the
// recordset (the platform's rule, which the library keeps): the reply's bytes
// as they came show which, when they hold as many records.
std::vector<std::string> repeated_value_warnings(const PullKind& kind, const RawReplies& raw,
                                                 std::size_t records) {
    const RepeatedNames found = raw.repeated_names(kind.record);
    if (found.records != records) return {};
    std::vector<std::string> out;
    constexpr std::size_t kShown = 10;
    for (const auto& r : found.repeats) {
        if (out.size() == kShown) {
            out.push_back(std::to_string(found.repeats.size() - kShown) +
                          " more value names are held twice or more in a record");
            break;
        }
        out.push_back("record " + std::to_string(r.record) + " holds " + r.name + " " +
                      (r.times == 2 ? std::string("twice") : std::to_string(r.times) + " times") +
                      "; only the last value is in the recordset, the " +
                      (r.times == 2 ? std::string("first is") : std::string("others are")) +
                      " not");
    }
    return out;
}

}  // namespace

Pulled pull_kind(Console& c, Run& run, const PullKind& kind, const std::vector<Output>& outputs,
                 KindRun* note) {
    const std::string name(kind.name);
    // A delivery the journal could not keep would be lost: the server hands it out once.
    check_room_for_a_delivery(run.journal->file());
    c.progress("fetching " + name + " ...");
    Pulled got;
    const RawReplies& raw = raw_replies(run);
    {
        // From the request to the commit, a Ctrl-C waits until the records are kept.
        interrupt::Hold hold;
        ComPtr<recordset::_Recordset> rs;
        try {
            rs = with_retries(c, run.settings.retry, name, [&] { return run.session->pull(kind); });
        } catch (const Failure& f) {
            if (never_reached_the_server(f)) throw;
            throw run_error(std::string(f.what()) + "; the server may have delivered " + name +
                                " that did not arrive, and it hands them out once (" +
                                raw.kept_note(kind.name) + "); this download is not tried again",
                            f.hr());
        }
        if (rs) {
            try {
                const Records records = read_records(rs.get());
                got.records = records.rows.size();
                got.delivery = run.journal->receive(name, records, planned(outputs));
                got.warnings = repeated_value_warnings(kind, raw, got.records);
                if (note) {
                    ++note->deliveries;
                    note->records += got.records;
                    note->warnings.insert(note->warnings.end(), got.warnings.begin(),
                                          got.warnings.end());
                }
            } catch (const Failure& f) {
                throw run_error(std::string(f.what()) + "; the " + name +
                                    " received could not be kept (" + raw.kept_note(kind.name) +
                                    ")",
                                f.hr());
            }
        }
    }
    for (const std::string& w : got.warnings) c.warning(w);
    if (const int sig = interrupt::held_signal()) {
        const std::string what = sig == SIGINT ? "interrupted" : "terminated";
        throw Failure(sig == SIGINT ? ExitCode::interrupted : ExitCode::terminated,
                      got.delivery
                          ? what + "; " + kept_in(*run.journal, *got.delivery, got.records, name) +
                                ": " + export_command(*run.journal, *got.delivery, "--out FILE")
                          : what + "; nothing was received");
    }
    if (!got.delivery) {
        const NoRecords why = explain_no_records(kind, raw);
        if (!why.none) throw run_error("no " + name + ": " + why.message);
        got.none = true;
        if (note) note->status = "none";
        return got;
    }
    write_delivery(*run.journal, run.journal->load(*got.delivery), outputs, got.written, false,
                   note);
    return got;
}

}  // namespace host
