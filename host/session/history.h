// A run as the journal's history keeps it: begun once its journal is open,
// its kinds filled by the steps, ended with its exit status; then the metrics
// file written. A dry run works on a copy of the journal, so its record stays
// out of the history (it is in its --json result only).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/console.h"
#include "common/exit_code.h"
#include "journal/journal.h"
#include "journal/lock.h"
#include "journal/runs.h"
#include "session/profile.h"

namespace host {

class RunNote {
  public:
    RunNote(std::string command, bool dry_run);

    RunRecord record;

    // The settings the record and the metrics file take from the profile and the flags.
    void configure(const Profile* profile,
                   const std::optional<std::filesystem::path>& metrics_file);
    // The account is known: a run that stops before its journal is open is still
    // noted in the account's journal, when there is one.
    void account(const std::filesystem::path& journal, const Account& account);
    // The run's journal is open: the run is noted there as begun. The note keeps
    // the journal and the lock until the run is noted as ended.
    void begin(std::shared_ptr<Journal> journal, std::shared_ptr<AccountLock> lock = nullptr);
    // The run ends: noted with its status and error, and the metrics file
    // written. What cannot be noted is a warning; the exit status stays.
    // Returns the number of outputs of deliveries still not written out.
    std::size_t finish(Console& c, ExitCode code, const std::string& error);

    const std::optional<std::filesystem::path>& metrics_file() const { return metrics_file_; }

  private:
    std::shared_ptr<Journal> journal_;
    std::shared_ptr<AccountLock> lock_;
    std::optional<std::filesystem::path> journal_file_;
    Account account_;
    std::optional<std::filesystem::path> metrics_file_;
    int history_days_ = kDefaultHistoryDays;
};

// Writes the metrics file of the journal's account from its history. Throws run_error.
void write_metrics(const std::filesystem::path& file, Journal& journal);

}  // namespace host
