#include "session/pull_run.h"

#include <csignal>
#include <filesystem>

#include "automation/raii.h"
#include "automation/settings.h"
#include "common/failure.h"
#include "common/interrupt.h"
#include "data/records.h"
#include "journal/reply_file.h"
#include "session/delivery.h"
#include "session/retry.h"

namespace host {

namespace fs = std::filesystem;
using automation::ComPtr;

namespace {

// Where the library keeps its copy of the last orders reply (none for payments).
std::string reply_copy_note(const PullKind& kind) {
    if (kind.name != "orders") return "the library keeps no copy of a payments reply";
    return "the library's copy of the last orders reply is " +
           (fs::path(automation::settings::drive_directory()) / "xml.xml").string();
}

// Why a download gave no recordset: the orders reply the library keeps a copy
// of tells "none" from a reply that is no orders reply; payments have no copy.
struct NoRecords {
    bool none = true;     // false: the reply was not a reply of this kind
    std::string message;  // for the user
};

NoRecords explain_no_records(const PullKind& kind) {
    if (kind.name != "orders")
        return {true,
                "the reply held no PAYMENT element (the library keeps no copy of a "
                "payments reply, so an error reply would look the same)"};
    const fs::path copy = fs::path(automation::settings::drive_directory()) / "xml.xml";
    const ReplyOutline o = outline_reply_file(copy);
    if (!o.well_formed)
        return {false, "the server's reply is not XML, so it is no orders reply (" +
                           reply_copy_note(kind) + ")"};
    if (!o.error.empty() || o.has_count)
        return {false, "the server answered with an error instead of orders" +
                           (o.error.empty() ? std::string() : ": " + o.error) + " (" +
                           reply_copy_note(kind) + ")"};
    return {true, "the server has none"};
}

}  // namespace

Pulled pull_kind(Console& c, Run& run, const PullKind& kind, const std::vector<Output>& outputs,
                 KindRun* note) {
    const std::string name(kind.name);
    c.progress("fetching " + name + " ...");
    Pulled got;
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
                                reply_copy_note(kind) + "); this download is not tried again",
                            f.hr());
        }
        if (rs) {
            try {
                const Records records = read_records(rs.get());
                got.records = records.rows.size();
                got.delivery = run.journal->receive(name, records, planned(outputs));
                if (note) {
                    ++note->deliveries;
                    note->records += got.records;
                }
            } catch (const Failure& f) {
                throw run_error(std::string(f.what()) + "; the " + name +
                                    " received could not be kept (" + reply_copy_note(kind) + ")",
                                f.hr());
            }
        }
    }
    if (const int sig = interrupt::held_signal()) {
        const std::string what = sig == SIGINT ? "interrupted" : "terminated";
        throw Failure(sig == SIGINT ? ExitCode::interrupted : ExitCode::terminated,
                      got.delivery
                          ? what + "; " + kept_in(*run.journal, *got.delivery, got.records, name) +
                                ": " + export_command(*run.journal, *got.delivery, "--out FILE")
                          : what + "; nothing was received");
    }
    if (!got.delivery) {
        const NoRecords why = explain_no_records(kind);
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
