/*
 * Carries the record of one run from its start to its entry in the journal's history. The
 * constructor sets what is known at once, configure() and account() say where and how to note it,
 * begin() takes over the open journal and its lock, and finish() stores the result. A run may end
 * before begin(), so finish() can open the journal itself from the path account() left.
 */
#include "session/history.h"

#include <unistd.h>

#include "common/failure.h"
#include "report/metrics.h"

#ifndef ORLIVEX_VERSION
#define ORLIVEX_VERSION "unknown"
#endif

namespace host {

namespace fs = std::filesystem;

RunNote::RunNote(std::string command, bool dry_run) {
    record.command = std::move(command);
    record.dry_run = dry_run;
    record.version = ORLIVEX_VERSION;
    record.pid = static_cast<long>(getpid());
    record.started_at = utc_now();
}

void RunNote::configure(const Profile* profile, const std::optional<fs::path>& metrics_file) {
    // The file passed in wins over the profile's; with neither there are no metrics.
    metrics_file_ = metrics_file ? metrics_file : profile ? profile->metrics_file : std::nullopt;
    if (profile && profile->history_days) history_days_ = *profile->history_days;
}

void RunNote::account(const fs::path& journal, const Account& account) {
    journal_file_ = journal;
    account_ = account;
}

void RunNote::begin(std::shared_ptr<Journal> journal, std::shared_ptr<AccountLock> lock) {
    journal_ = std::move(journal);
    lock_ = std::move(lock);
    if (record.dry_run) return;  // the journal is a copy: nothing of it stays
    RunHistory(*journal_).begin(record, history_days_);
}

std::size_t RunNote::finish(Console& c, ExitCode code, const std::string& error) {
    record.exit_status = to_int(code);
    record.error = error;
    // An end time that is already set is kept.
    if (record.ended_at.empty()) record.ended_at = utc_now();
    std::unique_ptr<Journal> opened;
    try {
        Journal* journal = journal_.get();
        if (!journal && journal_file_ && !record.dry_run) {
            std::error_code ec;
            // A run that stopped before it began: noted where its account's runs are, unless
            // it was only wrong usage and the account has no journal yet.
            if (code != ExitCode::usage || fs::exists(*journal_file_, ec)) {
                opened = std::make_unique<Journal>(*journal_file_, account_);
                journal = opened.get();
            }
        }
        if (!journal) return 0;
        // Counted before the record is stored, as the number is part of it; a dry run returns it
        // too.
        record.not_written_out = journal->unwritten().size();
        if (record.dry_run) return record.not_written_out;
        RunHistory(*journal).finish(record);
        if (metrics_file_) write_metrics(*metrics_file_, *journal);
        // The journal is let go before the lock that covers it.
        journal_.reset();
        lock_.reset();
        return record.not_written_out;
    } catch (const std::exception& e) {
        // Failing to note a run only warns, so it does not replace the run's own result.
        c.warning(std::string("this run could not be noted: ") + e.what());
        return record.not_written_out;
    }
}

void write_metrics(const fs::path& file, Journal& journal) {
    MetricsInput in;
    in.account = journal.account();
    in.runs = RunHistory(journal).list();
    for (const Unwritten& u : journal.unwritten()) {
        ++in.deliveries_not_written_out;
        in.records_not_written_out += u.records;
    }
    write_metrics_file(file, metrics_text(in));
}

}  // namespace host
