// The local journal of one account (server URL, merchant, company): a SQLite
// file under ${XDG_STATE_HOME:-~/.local/state}/orlivex/ (or a folder the
// profile names) that keeps
//  * every recordset a pull received, committed in one transaction with the
//    time and the kind before any output is written, and where it was written;
//  * the state of incremental pushes: per kind and record key, a hash of the
//    record as the server last confirmed it.
// The server hands out orders and payments once, so the journal is the only
// copy until an output has been written; it never deletes a delivery.
//
// Thread-safety: one Journal is used by one thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/records.h"

namespace host {

struct Account {
    std::string url, merchant, company;
};

// ${XDG_STATE_HOME:-$HOME/.local/state}/orlivex
std::filesystem::path default_journal_folder();
// The journal file of `account` in `folder`: "<merchant>-<company>-<hash>.journal".
std::filesystem::path journal_file(const std::filesystem::path& folder, const Account& account);
// The largest reply body the library takes (it refuses a longer one): what a
// delivery can add to the journal at most.
inline constexpr std::uintmax_t kLargestReply = std::uintmax_t{1} << 30;
// Throws run_error when the process's file-size limit (ulimit -f) is too small
// for the journal to grow by the largest reply: a delivery fetched then could
// not be kept. Called before anything is fetched.
void check_room_for_a_delivery(const std::filesystem::path& journal);
// The lock file beside a journal.
std::filesystem::path lock_file(const std::filesystem::path& journal);

// One output a delivery was received for, and what became of it.
struct OutputState {
    std::string target;     // as the output describes itself: "orders.csv", "table T of D"
    std::string arguments;  // the arguments that name it again: "--out orders.csv"
    bool written = false;
    std::string written_as;  // where it went, when written ("in/orders-...-42.csv")
    std::string settled_by;  // not written, but exported elsewhere since: that target
    bool pending() const { return !written && settled_by.empty(); }
};

struct Delivery {
    std::int64_t id = 0;
    std::string kind;         // "orders" | "payments"
    std::string received_at;  // UTC, ISO 8601
    Records records;
    std::vector<std::string> written_to;  // targets, oldest first; empty: never written out
    std::vector<OutputState> outputs;     // the outputs it was received for, in their order
};

// An output of a delivery with records that was never written, nor exported since.
struct Unwritten {
    std::int64_t delivery = 0;
    std::string kind;
    std::size_t records = 0;
    std::optional<OutputState> output;  // nullopt: a delivery received for no known output
};

class Journal {
  public:
    // Opens (creating the folder and the file as needed) the journal at
    // `file`. Throws run_error when it cannot be opened or written, or when it
    // belongs to another account.
    Journal(const std::filesystem::path& file, const Account& account);
    // Opens an existing journal file for reading and exporting. Throws
    // usage_error when it does not exist, run_error when it is no journal.
    explicit Journal(const std::filesystem::path& file);
    // A dry run's journal: a copy in memory of the journal at `file` (an empty
    // one when there is none yet). It reads as that journal, and nothing done
    // to it reaches the file. Throws as the first constructor.
    struct InMemory {};
    Journal(const std::filesystem::path& file, const Account& account, InMemory);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    const std::filesystem::path& file() const { return file_; }
    const Account& account() const { return account_; }
    // The open SQLite connection, for what else the journal keeps (runs.h).
    sqlite3* handle() const { return db_; }

    // Commits the records, and the outputs they are to go to, in one
    // transaction; returns the delivery's number.
    std::int64_t receive(const std::string& kind, const Records& records,
                         const std::vector<OutputState>& outputs = {});
    // Throws usage_error when there is no such delivery.
    Delivery load(std::int64_t id) const;
    // Every delivery, oldest first, without its records (records.rows empty;
    // `count` gives how many there are).
    struct Entry {
        Delivery delivery;
        std::size_t count = 0;
    };
    std::vector<Entry> list() const;
    // Notes that delivery `id` was written to `target` (as `written_as`, when
    // that differs). `by_export`: written by hand from the journal, which
    // settles every output of the delivery still not written.
    void mark_written(std::int64_t id, const std::string& target,
                      const std::string& written_as = {}, bool by_export = false);
    // Every output of a delivery with records that is neither written nor
    // settled by an export, oldest first; and each delivery with records that
    // went nowhere and was received for no known output.
    std::vector<Unwritten> unwritten() const;

    // Incremental push state of `kind`: record key -> hash.
    std::map<std::string, std::string> confirmed(const std::string& kind) const;
    // The same, one key at a time, none kept.
    void each_confirmed(
        const std::string& kind,
        const std::function<void(const std::string& key, const std::string& hash)>& each) const;
    // Stores the hashes (one transaction).
    void confirm(const std::string& kind,
                 const std::vector<std::pair<std::string, std::string>>& key_hashes);

  private:
    void open(bool create, const char* where = nullptr);
    void check_account(const Account& account);
    void exec(const char* sql) const;
    // Runs `body` in one write transaction, rolled back when it throws: then a failure that
    // says it could not `what` ("keep the push state") in this journal, and why.
    void in_transaction(const std::string& what, const std::function<void()>& body);

    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };
    std::filesystem::path file_;
    Account account_;
    std::unique_ptr<sqlite3, Close> handle_;
    sqlite3* db_ = nullptr;  // handle_'s
};

}  // namespace host
