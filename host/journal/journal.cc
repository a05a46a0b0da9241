/*
 * Keeps received deliveries, the outputs each was meant for and went to, and the hash last
 * confirmed for each record key, in one SQLite database tied to one account. receive() stores a
 * delivery with its outputs, mark_written() later notes where it went, and unwritten() derives
 * from both what is still pending. These writes and confirm() run inside in_transaction(), so a
 * failure leaves none of their rows. receive() must come before mark_written(), since foreign keys
 * tie an output to its delivery. SQLite's errors reach the caller as run_error, with the text that
 * why() builds.
 */
#include "journal/journal.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/failure.h"
#include "common/private_files.h"
#include "journal/digest.h"
#include "journal/names.h"
#include "journal/runs.h"

namespace host {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Lets a unique_ptr own a statement, so that it is finalized on every way out, exceptions
// included.
struct Finalize {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// "the file-size limit of this process (ulimit -f) is 102400 bytes", or empty with none.
std::string file_size_limit() {
    struct rlimit limit {};
    // The soft limit is the one the system enforces. A limit that cannot be read counts as none.
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
    return "the file-size limit of this process (ulimit -f) is " +
           std::to_string(static_cast<unsigned long long>(limit.rlim_cur)) + " bytes";
}

// SQLite's message; for a write the system refused because the file would
// pass the process's file-size limit (EFBIG, like a full disk), that too.
std::string why(sqlite3* db) {
    std::string message = sqlite3_errmsg(db);
    // The low byte of an extended code is the primary one: SQLITE_IOERR_WRITE is 778, and 778 &
    // 0xff is 10, SQLITE_IOERR. Without the mask no extended I/O error would match.
    const int code = sqlite3_extended_errcode(db) & 0xff;
    if ((code == SQLITE_IOERR || code == SQLITE_FULL) && sqlite3_system_errno(db) == EFBIG) {
        const std::string limit = file_size_limit();
        message += " (the file would grow too large" + (limit.empty() ? "" : ": " + limit) + ")";
    }
    return message;
}

void bind_text(sqlite3_stmt* st, int i, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so callers may pass temporaries such as
    // utc_now(). `i` counts from 1, while the columns read by column_string() count from 0.
    sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// A statement of the journal `file`; throws run_error naming the cause when
// it cannot be made (e.g. a damaged file, or a table missing).
Statement prepare(sqlite3* db, const fs::path& file, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        throw run_error("cannot read the journal " + file.string() + ": " + why(db));
    }
    return Statement(raw);
}

// Steps `st`: true with a row, false at its end; throws run_error when the
// journal cannot be read, so that a damaged journal never reads as a shorter one.
bool next_row(sqlite3* db, const fs::path& file, sqlite3_stmt* st) {
    switch (sqlite3_step(st)) {
        case SQLITE_ROW:
            return true;
        case SQLITE_DONE:
            return false;
        default:
            throw run_error("cannot read the journal " + file.string() + ": " + why(db));
    }
}

std::string column_string(sqlite3_stmt* st, int i) {
    // The text is asked for before its length, since the call may convert the value and so change
    // its size. NULL comes back as "": a caller that must tell the two apart checks the column's
    // type first, as unwritten() does.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : "";
}

// Where a delivery was written out, oldest first.
constexpr const char* kTargetsOf = "SELECT target FROM outputs WHERE delivery = ? ORDER BY rowid";
// The outputs a delivery was received for.
constexpr const char* kOutputsOf =
    "SELECT target, arguments, written_at IS NOT NULL, ifnull(written_as, ''),"
    " ifnull(settled_by, '') FROM delivery_outputs WHERE delivery = ? ORDER BY position";

// Added after the first journals were written: made when a journal is opened.
constexpr const char* kOutputStateTable =
    "CREATE TABLE IF NOT EXISTS delivery_outputs (delivery INTEGER NOT NULL"
    "  REFERENCES deliveries (id), position INTEGER NOT NULL, target TEXT NOT NULL,"
    "  arguments TEXT NOT NULL, written_as TEXT, written_at TEXT, settled_by TEXT,"
    "  PRIMARY KEY (delivery, target))";

// A path as the path of a file: URI ('%', '?' and '#' escaped, and anything not printable).
std::string uri_path(const std::string& path) {
    // Slashes stay, so the path keeps its parts, and bytes outside ASCII are escaped one by one:
    // "/tmp/a b?.db" becomes "/tmp/a%20b%3F.db". The loop takes unsigned chars because a negative
    // one would index outside the digits.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c <= ' ' || c >= 0x7f) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Reads the columns by position, in the order kOutputsOf selects them; a change to one needs the
// same change in the other.
OutputState output_state(sqlite3_stmt* st) {
    OutputState o;
    o.target = column_string(st, 0);
    o.arguments = column_string(st, 1);
    o.written = sqlite3_column_int(st, 2) != 0;
    o.written_as = column_string(st, 3);
    o.settled_by = column_string(st, 4);
    return o;
}

}  // namespace

// A relative XDG_STATE_HOME is ignored, as if it were unset. With HOME unset or empty too, the
// folder lies below the current directory.
fs::path default_journal_folder() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        return fs::path(state) / "orlivex";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : ".") / ".local" / "state" / "orlivex";
}

// Meant to be called before a fetch: a reply that could not be stored afterwards would be lost
// here. The room asked for is the journal's present size plus kLargestReply, and a journal that
// does not exist yet counts as 0 bytes. Without a limit there is nothing to check.
void check_room_for_a_delivery(const fs::path& journal) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    std::error_code ec;
    const std::uintmax_t size = fs::exists(journal, ec) ? fs::file_size(journal, ec) : 0;
    const std::uintmax_t need = (ec ? 0 : size) + kLargestReply;
    if (limit.rlim_cur >= need) return;
    throw run_error(file_size_limit() + ", too small for the journal " + journal.string() +
                    " to keep the largest reply the library takes (" +
                    std::to_string(kLargestReply >> 20) + " MiB) beside the " +
                    std::to_string(size) + " bytes it holds (" + std::to_string(need) +
                    " bytes in all); nothing was fetched: raise the limit (ulimit -f unlimited) "
                    "and run again");
}

fs::path lock_file(const fs::path& journal) {
    fs::path p = journal;
    // Appends to the name itself, where `/` would add a path component: "a.db" gives "a.db.lock".
    p += ".lock";
    return p;
}

Journal::Journal(const fs::path& file, const Account& account) : file_(file), account_(account) {
    // The folder and the file hold the shop's orders: for their user only.
    make_private_folder(file.parent_path());
    make_private_file(file);
    open(true);
    // Needs the account table, which open(true) has made by now.
    check_account(account);
}

// Works on a copy in memory, so that what is written through this object never reaches `file`.
// When there is no such file the copy starts as an empty journal, and `file` then only serves in
// messages.
Journal::Journal(const fs::path& file, const Account& account, InMemory)
    : file_(file), account_(account) {
    // Opens the empty database in memory that the backup below needs as its target.
    open(true, ":memory:");
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) {
        // Without a -wal file no run is writing: read as immutable, so that not even the
        // -shm and -wal files of a reader appear beside it.
        fs::path wal = file;
        wal += "-wal";
        // The path is made absolute because a file: URI takes its options after "?": "/tmp/a b.db"
        // becomes "file:/tmp/a%20b.db?immutable=1". With a -wal file present, immutable would
        // leave out what stands only there, hence mode=ro.
        const std::string uri = "file:" + uri_path(fs::absolute(file, ec).string()) +
                                (fs::exists(wal, ec) ? "?mode=ro" : "?immutable=1");
        sqlite3* source = nullptr;
        const int rc =
            sqlite3_open_v2(uri.c_str(), &source, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
        // SQLite may hand out a handle even when opening fails, so it is owned before `rc` is
        // looked at. It closes at the end of this block, after the error text has been taken from
        // it.
        const std::unique_ptr<sqlite3, Close> closed(source);
        sqlite3_busy_timeout(source, 10000);
        sqlite3_backup* copy =
            rc == SQLITE_OK ? sqlite3_backup_init(db_, "main", source, "main") : nullptr;
        // -1 copies all pages in one step, so SQLITE_DONE is the only success; a lock or a read
        // error ends in the throw below.
        const int step = copy ? sqlite3_backup_step(copy, -1) : SQLITE_ERROR;
        if (copy) sqlite3_backup_finish(copy);
        if (step != SQLITE_DONE)
            throw run_error("cannot read the journal " + file.string() + ": " +
                            (source ? sqlite3_errmsg(source) : "out of memory"));
    }
    // The handle exists by now, so this opens nothing. The backup has replaced everything in the
    // memory database, and this call adds the tables that an older journal does not bring along.
    open(true, ":memory:");
    check_account(account);
}

// Ties the journal to its account. The first use stores the account, and each later one must match
// it: the URL by same_url(), merchant and company exactly. This keeps deliveries of two shops from
// mixing in one file.
void Journal::check_account(const Account& account) {
    Statement st = prepare(db_, file_, "SELECT url, merchant, company FROM account");
    if (next_row(db_, file_, st.get())) {
        const Account kept{column_string(st.get(), 0), column_string(st.get(), 1),
                           column_string(st.get(), 2)};
        if (!same_url(kept.url, account.url) || kept.merchant != account.merchant ||
            kept.company != account.company)
            throw run_error(file_.string() + " is the journal of another account (" + kept.url +
                            ", merchant " + kept.merchant + ", company " + kept.company + ")");
        // The URL as the journal first kept it: the rows a table holds carry it.
        account_ = kept;
        return;
    }
    // Without a user or password, however it was given.
    account_.url = normalized_url(account.url);
    // Assigning to `st` also finalizes the finished query it held.
    st = prepare(db_, file_, "INSERT INTO account (url, merchant, company) VALUES (?, ?, ?)");
    bind_text(st.get(), 1, account_.url);
    bind_text(st.get(), 2, account.merchant);
    bind_text(st.get(), 3, account.company);
    if (sqlite3_step(st.get()) != SQLITE_DONE)
        throw run_error("cannot write the journal " + file_.string() + ": " + why(db_));
}

// Opens a journal that must exist already and takes the account from it instead of checking one.
Journal::Journal(const fs::path& file) : file_(file) {
    std::error_code ec;
    // A wrong path is the caller's mistake, so it is a usage error, and no new empty journal
    // appears in its place.
    if (!fs::is_regular_file(file, ec)) throw usage_error("no such journal: " + file.string());
    // Read, and written by an export: the user's own, never followed through a link.
    make_private_folder(file.has_parent_path() ? file.parent_path() : fs::path("."));
    make_private_file(file);
    open(false);
    sqlite3_stmt* raw = nullptr;
    // Prepared by hand and not with prepare(), because a failure here most likely means another
    // kind of file, and the message says so. This is also the first read of the tables, as
    // open(false) makes none.
    if (sqlite3_prepare_v2(db_, "SELECT url, merchant, company FROM account", -1, &raw, nullptr) !=
        SQLITE_OK)
        throw run_error(file.string() + " is not a journal: " + why(db_));
    Statement st(raw);
    // With no account row, account_ keeps its initial value.
    if (next_row(db_, file_, st.get()))
        account_ = {column_string(st.get(), 0), column_string(st.get(), 1),
                    column_string(st.get(), 2)};
    // Ends the read of the account before the next statement writes to the database.
    st.reset();
    // open(false) returns before it makes any table, and a journal from before this table existed
    // would fail in load(), list() and unwritten().
    exec(kOutputStateTable);
}

Journal::~Journal() = default;

// Runs several statements given in one string, in order, and stops at the first that fails; those
// before it stay done unless a transaction is open.
void Journal::exec(const char* sql) const {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        // The same text as SQLite's message, which why() adds the file-size limit to.
        sqlite3_free(error);
        throw run_error("journal " + file_.string() + ": " + why(db_));
    }
}

// Runs `body` so that all of its writes are kept or none. It must not be nested, as SQLite refuses
// a BEGIN inside a transaction. `what` completes the phrase "cannot ... in the journal".
void Journal::in_transaction(const std::string& what, const std::function<void()>& body) {
    // IMMEDIATE takes the write lock at once, so that waiting for another process happens here and
    // not halfway through the rows. It stands outside the try because a failed BEGIN leaves
    // nothing to roll back.
    exec("BEGIN IMMEDIATE");
    try {
        body();
        // Inside the try, so that a commit that fails, for instance on a full disk, is rolled back
        // as well.
        exec("COMMIT");
    } catch (const std::exception& e) {
        // The result is ignored: after some errors SQLite has rolled back by itself and this
        // statement fails, while the error worth reporting is the first one.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw run_error("cannot " + what + " in the journal " + file_.string() + ": " + e.what());
    }
}

// `where` names the database in place of the file. A second call with it, once a handle exists,
// reopens nothing and only completes the tables. Without `create` a missing file is an error and
// no table is made.
void Journal::open(bool create, const char* where) {
    if (where && handle_) {
        // The copy is made: its tables as any journal's.
        create = true;
    } else {
        // With NOFOLLOW, SQLite refuses a path that is a symbolic link.
        const int flags =
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | (create ? SQLITE_OPEN_CREATE : 0);
        const int rc = sqlite3_open_v2(where ? where : file_.c_str(), &db_, flags, nullptr);
        // Owned before the result is checked, since a failed open can still leave a handle to be
        // closed. SQLite leaves it null only when it had no memory for one.
        handle_.reset(db_);
        if (rc != SQLITE_OK)
            throw run_error("cannot open the journal " + file_.string() + ": " +
                            (db_ ? why(db_) : "out of memory"));
        // Waits up to 10 seconds for a lock another process holds, instead of failing at once.
        sqlite3_busy_timeout(db_, 10000);
    }
    if (where) {
        // The foreign-key setting belongs to the connection and not to the file, so it is made at
        // each open. A database in memory has no write-ahead log and nothing to flush to disk.
        exec("PRAGMA foreign_keys = ON;");
    } else {
        // A delivery counts as kept only once it is on the disk.
        exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;");
    }
    if (!create) return;
    // IF NOT EXISTS leaves the tables of an older journal as they are: a column added to one of
    // these statements would not reach them.
    exec(
        "CREATE TABLE IF NOT EXISTS account (url TEXT NOT NULL, merchant TEXT NOT NULL,"
        "  company TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS deliveries (id INTEGER PRIMARY KEY, kind TEXT NOT NULL,"
        "  received_at TEXT NOT NULL, records INTEGER NOT NULL, columns TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS delivery_rows (delivery INTEGER NOT NULL"
        "  REFERENCES deliveries (id), row INTEGER NOT NULL, data TEXT NOT NULL,"
        "  PRIMARY KEY (delivery, row));"
        "CREATE TABLE IF NOT EXISTS outputs (delivery INTEGER NOT NULL REFERENCES deliveries (id),"
        "  target TEXT NOT NULL, written_at TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS confirmed (kind TEXT NOT NULL, record_key TEXT NOT NULL,"
        "  hash TEXT NOT NULL, confirmed_at TEXT NOT NULL, PRIMARY KEY (kind, record_key));");
    exec(kOutputStateTable);
}

// Stores the delivery's head, its rows and its intended outputs as one unit and returns its
// number. If anything fails, none of it stays and the caller gets no number.
std::int64_t Journal::receive(const std::string& kind, const Records& records,
                              const std::vector<OutputState>& outputs) {
    Json columns = records.columns;
    std::int64_t id = 0;
    in_transaction("keep the " + kind, [&] {
        Statement head = prepare(db_, file_,
                                 "INSERT INTO deliveries (kind, received_at, records, columns) "
                                 "VALUES (?, ?, ?, ?)");
        bind_text(head.get(), 1, kind);
        bind_text(head.get(), 2, utc_now());
        // The count is stored beside the rows so that load() can notice when some have gone
        // missing.
        sqlite3_bind_int64(head.get(), 3, static_cast<sqlite3_int64>(records.rows.size()));
        bind_text(head.get(), 4, columns.dump());
        if (sqlite3_step(head.get()) != SQLITE_DONE) throw run_error(why(db_));
        // `id` is the table's rowid, and this must be read before the next insert, which changes
        // the last rowid of the connection.
        id = sqlite3_last_insert_rowid(db_);

        Statement row_st =
            prepare(db_, file_, "INSERT INTO delivery_rows (delivery, row, data) VALUES (?, ?, ?)");
        for (std::size_t r = 0; r < records.rows.size(); ++r) {
            Json data = Json::array();
            // A missing value becomes JSON null and so stays apart from an empty text: a record of
            // "SO2" and no quantity is stored as ["SO2",null].
            for (const auto& v : records.rows[r]) data.push_back(v ? Json(*v) : Json(nullptr));
            // SQLite refuses new bindings on a statement that has been stepped until it is reset.
            sqlite3_reset(row_st.get());
            sqlite3_bind_int64(row_st.get(), 1, id);
            sqlite3_bind_int64(row_st.get(), 2, static_cast<sqlite3_int64>(r));
            bind_text(row_st.get(), 3, data.dump());
            if (sqlite3_step(row_st.get()) != SQLITE_DONE) throw run_error(why(db_));
        }
        // The primary key is the delivery with the target, so a target given twice is stored once,
        // at its first position. The fields for writing and settling stay NULL, which is what
        // makes the output pending.
        Statement out_st = prepare(db_, file_,
                                   "INSERT OR IGNORE INTO delivery_outputs (delivery, position, "
                                   "target, arguments) VALUES (?, ?, ?, ?)");
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            sqlite3_reset(out_st.get());
            sqlite3_bind_int64(out_st.get(), 1, id);
            sqlite3_bind_int64(out_st.get(), 2, static_cast<sqlite3_int64>(i));
            bind_text(out_st.get(), 3, outputs[i].target);
            bind_text(out_st.get(), 4, outputs[i].arguments);
            if (sqlite3_step(out_st.get()) != SQLITE_DONE) throw run_error(why(db_));
        }
    });
    return id;
}

// Builds a delivery from its head, its rows and its output states, and checks it on the way: it
// throws rather than return fewer records than were received.
Delivery Journal::load(std::int64_t id) const {
    Statement head = prepare(
        db_, file_, "SELECT kind, received_at, columns, records FROM deliveries WHERE id = ?");
    sqlite3_bind_int64(head.get(), 1, id);
    if (!next_row(db_, file_, head.get()))
        throw usage_error("the journal " + file_.string() + " holds no delivery " +
                          std::to_string(id) + " (bridge journal list shows them)");
    Delivery d;
    d.id = id;
    d.kind = column_string(head.get(), 0);
    d.received_at = column_string(head.get(), 1);
    const auto count = static_cast<std::size_t>(sqlite3_column_int64(head.get(), 3));
    const std::string damaged =
        "the journal " + file_.string() + " holds delivery " + std::to_string(id) + " damaged: ";
    // Only JSON's own errors are caught and put behind the "damaged" text. A run_error thrown
    // inside passes through unchanged, with its message complete already.
    try {
        for (const auto& c : Json::parse(column_string(head.get(), 2)))
            d.records.columns.push_back(c.get<std::string>());

        Statement rows =
            prepare(db_, file_, "SELECT data FROM delivery_rows WHERE delivery = ? ORDER BY row");
        sqlite3_bind_int64(rows.get(), 1, id);
        while (next_row(db_, file_, rows.get())) {
            std::vector<std::optional<std::string>> row;
            for (const auto& v : Json::parse(column_string(rows.get(), 0)))
                row.push_back(v.is_null() ? std::nullopt
                                          : std::optional<std::string>(v.get<std::string>()));
            // Each row must have one value per column, since they are matched by position alone.
            // The message counts records from 1, while the table numbers its rows from 0.
            if (row.size() != d.records.columns.size())
                throw run_error(damaged + "record " + std::to_string(d.records.rows.size() + 1) +
                                " has " + std::to_string(row.size()) + " values for " +
                                std::to_string(d.records.columns.size()) + " columns");
            d.records.rows.push_back(std::move(row));
        }
    } catch (const Json::exception& e) {
        throw run_error(damaged + e.what());
    }
    // Rows that are gone altogether leave valid JSON behind, so only the stored count shows the
    // loss.
    if (d.records.rows.size() != count)
        throw run_error(damaged + "it was received with " + std::to_string(count) +
                        " records and holds " + std::to_string(d.records.rows.size()));
    // `written_to` is the history, with a target listed again for each time it was written;
    // `outputs` below holds one state for each intended target.
    Statement out = prepare(db_, file_, kTargetsOf);
    sqlite3_bind_int64(out.get(), 1, id);
    while (next_row(db_, file_, out.get())) d.written_to.push_back(column_string(out.get(), 0));
    Statement states = prepare(db_, file_, kOutputsOf);
    sqlite3_bind_int64(states.get(), 1, id);
    while (next_row(db_, file_, states.get())) d.outputs.push_back(output_state(states.get()));
    return d;
}

// Reads the heads and output states of all deliveries in order of their numbers, without their
// rows. The count is the one stored on receipt, which only load() compares with the rows.
std::vector<Journal::Entry> Journal::list() const {
    std::vector<Entry> out;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT id, kind, received_at, records FROM deliveries ORDER BY id",
                           -1, &raw, nullptr) != SQLITE_OK)
        throw run_error(file_.string() + " is not a journal: " + why(db_));
    Statement st(raw);
    // Prepared once and reset for each delivery, so that the SQL is not compiled again on every
    // turn. Both run while the outer query is still being stepped, which SQLite allows for
    // separate statements.
    Statement out_st = prepare(db_, file_, kTargetsOf);
    Statement states = prepare(db_, file_, kOutputsOf);
    while (next_row(db_, file_, st.get())) {
        Entry e;
        e.delivery.id = sqlite3_column_int64(st.get(), 0);
        e.delivery.kind = column_string(st.get(), 1);
        e.delivery.received_at = column_string(st.get(), 2);
        e.count = static_cast<std::size_t>(sqlite3_column_int64(st.get(), 3));
        sqlite3_reset(out_st.get());
        sqlite3_bind_int64(out_st.get(), 1, e.delivery.id);
        while (next_row(db_, file_, out_st.get()))
            e.delivery.written_to.push_back(column_string(out_st.get(), 0));
        sqlite3_reset(states.get());
        sqlite3_bind_int64(states.get(), 1, e.delivery.id);
        while (next_row(db_, file_, states.get()))
            e.delivery.outputs.push_back(output_state(states.get()));
        out.push_back(std::move(e));
    }
    return out;
}

// Notes a write in two places: a new line in the history table, and the state of the intended
// output. `target` is the name given to receive(), and `written_as` is where it really went, or
// empty when that is the same.
void Journal::mark_written(std::int64_t id, const std::string& target,
                           const std::string& written_as, bool by_export) {
    const std::string now = utc_now();
    in_transaction("note the output", [&] {
        // An `id` the journal does not hold breaks the foreign key, so the step fails and nothing
        // is noted.
        Statement st = prepare(
            db_, file_, "INSERT INTO outputs (delivery, target, written_at) VALUES (?, ?, ?)");
        sqlite3_bind_int64(st.get(), 1, id);
        bind_text(st.get(), 2, written_as.empty() ? target : written_as);
        bind_text(st.get(), 3, now);
        if (sqlite3_step(st.get()) != SQLITE_DONE) throw run_error(why(db_));
        // Looks up the intended output by `target`, not by `written_as`. An output that was never
        // intended matches no row, which is no error: the history line alone records it.
        st = prepare(db_, file_,
                     "UPDATE delivery_outputs SET written_at = ?, written_as = ? "
                     "WHERE delivery = ? AND target = ?");
        bind_text(st.get(), 1, now);
        bind_text(st.get(), 2, written_as.empty() ? target : written_as);
        sqlite3_bind_int64(st.get(), 3, id);
        bind_text(st.get(), 4, target);
        if (sqlite3_step(st.get()) != SQLITE_DONE) throw run_error(why(db_));
        // An export stands in for the outputs still pending. With A and B pending, an export to A
        // marks A written and settles B; an export to C settles both. It runs after the update
        // above, so that the output just written is not settled too, and an output settled earlier
        // keeps its first export.
        if (by_export) {
            st = prepare(db_, file_,
                         "UPDATE delivery_outputs SET settled_by = ? WHERE delivery = ? AND "
                         "written_at IS NULL AND settled_by IS NULL");
            bind_text(st.get(), 1, written_as.empty() ? target : written_as);
            sqlite3_bind_int64(st.get(), 2, id);
            if (sqlite3_step(st.get()) != SQLITE_DONE) throw run_error(why(db_));
        }
    });
}

std::vector<Unwritten> Journal::unwritten() const {
    std::vector<Unwritten> out;
    // Outputs not written nor settled, and deliveries that went nowhere with no output known.
    Statement st = prepare(db_, file_,
                           "SELECT d.id, d.kind, d.records, o.target, o.arguments FROM deliveries d"
                           " JOIN delivery_outputs o ON o.delivery = d.id"
                           " WHERE d.records > 0 AND o.written_at IS NULL AND o.settled_by IS NULL"
                           " UNION ALL"
                           " SELECT d.id, d.kind, d.records, NULL, NULL FROM deliveries d"
                           " WHERE d.records > 0 AND d.id NOT IN (SELECT delivery FROM outputs)"
                           " AND d.id NOT IN (SELECT delivery FROM delivery_outputs)"
                           " ORDER BY 1");
    while (next_row(db_, file_, st.get())) {
        Unwritten u;
        u.delivery = sqlite3_column_int64(st.get(), 0);
        u.kind = column_string(st.get(), 1);
        u.records = static_cast<std::size_t>(sqlite3_column_int64(st.get(), 2));
        // The second half selects NULL as target. The type is checked because column_string()
        // would give "" for it; `output` then stays unset, which tells the caller that no output
        // is known.
        if (sqlite3_column_type(st.get(), 3) != SQLITE_NULL) {
            OutputState o;
            o.target = column_string(st.get(), 3);
            o.arguments = column_string(st.get(), 4);
            u.output = std::move(o);
        }
        out.push_back(std::move(u));
    }
    return out;
}

// Loads all pairs of a kind at once. Keys are unique within a kind, so emplace() drops none.
std::map<std::string, std::string> Journal::confirmed(const std::string& kind) const {
    std::map<std::string, std::string> out;
    Statement st = prepare(db_, file_, "SELECT record_key, hash FROM confirmed WHERE kind = ?");
    bind_text(st.get(), 1, kind);
    while (next_row(db_, file_, st.get()))
        out.emplace(column_string(st.get(), 0), column_string(st.get(), 1));
    return out;
}

// Hands over the same pairs as confirmed(), one at a time, so that a large push state need not fit
// in memory.
void Journal::each_confirmed(
    const std::string& kind,
    const std::function<void(const std::string& key, const std::string& hash)>& each) const {
    Statement st = prepare(db_, file_, "SELECT record_key, hash FROM confirmed WHERE kind = ?");
    bind_text(st.get(), 1, kind);
    // The query stays open while `each` runs, and an exception from `each` ends the loop and
    // finalizes it. The order of the pairs is not fixed.
    while (next_row(db_, file_, st.get()))
        each(column_string(st.get(), 0), column_string(st.get(), 1));
}

// Stores the hash of each key, replacing an earlier one, in a single transaction: either the whole
// batch counts as confirmed or none of it.
void Journal::confirm(const std::string& kind,
                      const std::vector<std::pair<std::string, std::string>>& key_hashes) {
    // An empty batch takes no write lock.
    if (key_hashes.empty()) return;
    in_transaction("keep the push state", [&] {
        // The pair of kind and key is the primary key, so a key seen before has its hash and time
        // updated in place. If a key comes twice in one batch, the later hash stays.
        Statement st = prepare(db_, file_,
                               "INSERT INTO confirmed (kind, record_key, hash, confirmed_at) "
                               "VALUES (?, ?, ?, ?) ON CONFLICT (kind, record_key) DO UPDATE SET "
                               "hash = excluded.hash, confirmed_at = excluded.confirmed_at");
        // Taken once, so that all rows of a batch carry the same time.
        const std::string now = utc_now();
        for (const auto& [key, hash] : key_hashes) {
            sqlite3_reset(st.get());
            bind_text(st.get(), 1, kind);
            bind_text(st.get(), 2, key);
            bind_text(st.get(), 3, hash);
            bind_text(st.get(), 4, now);
            if (sqlite3_step(st.get()) != SQLITE_DONE) throw run_error(why(db_));
        }
    });
}

}  // namespace host
