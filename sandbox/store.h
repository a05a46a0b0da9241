// The sandbox's SQLite database: accounts, sessions, the records hosts upload and the orders and
// payments waiting to be fetched.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kinds.h"
#include "password.h"

struct sqlite3;

namespace sandbox {

// A database that cannot be opened, read or written; the text names the operation and SQLite's
// message.
class StoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One uploaded record, checked and ready to keep: its kind, the company code of its "COMP"
// element ("" when absent) and one entry per `kind->values`, in that order (nullopt: absent).
struct UploadRecord {
    const UploadKind* kind = nullptr;
    std::string comp;
    std::vector<std::optional<std::string>> values;
};

// One value of an order or payment record, and a record as its values in order.
struct NamedValue {
    std::string name;
    std::string value;
};
using OutRecord = std::vector<NamedValue>;

// Thread-safety: every member may be called from any thread; calls are serialised on one
// connection. Several processes may share one database file (WAL journal, 5 s busy time-out).
class Store {
  public:
    // Opens `path`, creating the file and the tables when missing; ":memory:" gives a private
    // in-memory database. Throws StoreError when the database cannot be opened or set up.
    explicit Store(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Creates the account (merchant, user) or replaces its password hash. Returns true when the
    // account is new. Throws StoreError.
    bool put_account(std::string_view merchant, std::string_view user, const PasswordHash& hash);

    // The password hash of account (merchant, user), or nullopt when there is none.
    std::optional<PasswordHash> find_account(std::string_view merchant, std::string_view user);

    // Keeps a session under the SHA-256 of its token (the token itself is never stored).
    void put_session(std::string_view token_hash, std::string_view merchant, std::string_view user,
                     std::int64_t expires_at);

    // The merchant of the session with this token hash if it is live at `now` (expiry in the
    // future), whose expiry then moves to `new_expiry`; nullopt for an unknown or expired session.
    std::optional<std::string> renew_session(std::string_view token_hash, std::int64_t now,
                                             std::int64_t new_expiry);

    // Ends one session; ends every session that expired at or before `now`.
    void drop_session(std::string_view token_hash);
    void drop_expired_sessions(std::int64_t now);

    // Keeps every record for `merchant` in one transaction: each replaces a kept record of the same
    // kind, merchant, company and key. All or nothing; throws StoreError.
    void store_records(std::string_view merchant, std::span<const UploadRecord> records,
                       std::string_view received_at);

    // The undelivered records of `kind` for `merchant` whose company is `company` or any company
    // (""), in the order they were added, that no other download holds: they are held for this
    // one until commit_delivery or release_delivery, so that no record is handed out twice.
    // Holds live in memory only: a process that ends leaves the records waiting. Throws StoreError.
    struct Claim {
        const DownloadKind* kind = nullptr;
        std::vector<std::int64_t> ids;
        std::vector<OutRecord> records;
    };
    Claim claim_waiting(const DownloadKind& kind, std::string_view merchant,
                        std::string_view company);

    // Marks the claimed records delivered (to `company`, at `delivered_at`) in one transaction and
    // ends the hold. Throws StoreError, and then the records stay waiting.
    void commit_delivery(const Claim& claim, std::string_view company,
                         std::string_view delivered_at);

    // Ends the hold without delivering: the records wait for the next download.
    void release_delivery(const Claim& claim);

    // Adds `count` records of `kind` for (merchant, company) in one transaction; `make(id)` gives
    // the values of the record with row id `id`. Returns the ids of the first and last record
    // added.
    std::pair<std::int64_t, std::int64_t> add_outgoing(
        const DownloadKind& kind, std::string_view merchant, std::string_view company,
        std::size_t count, const std::function<OutRecord(std::int64_t id)>& make,
        std::string_view created_at);

    // The distinct rows of `columns` (lower-case value names of `table`'s kind) of the records
    // uploaded to `table` for `merchant`, sorted, rows with a missing value left out; used to
    // make seeded records refer to uploaded data. Throws StoreError for an unknown table or column.
    std::vector<std::vector<std::string>> uploaded_rows(std::string_view table,
                                                        std::span<const std::string_view> columns,
                                                        std::string_view merchant);

    // How many records each table holds, for `merchant` or (when empty) for every merchant: one
    // entry per upload table (`waiting` = records kept) and per download table (`waiting` and
    // `delivered`), in the order of upload_kinds() then download_kinds().
    struct TableCount {
        std::string table;
        std::int64_t waiting = 0;
        std::int64_t delivered = 0;
        bool outgoing = false;  // a download table
    };
    std::vector<TableCount> counts(std::string_view merchant);

  private:
    void exec(const char* sql);
    void create_schema();

    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    // (table, id) of the records some download is sending right now.
    std::set<std::pair<std::string, std::int64_t>> held_;
};

// A value name as its column name: lower case.
std::string column_name(std::string_view value_name);

}  // namespace sandbox
