/*
 * Turns calls into SQLite statements over one shared connection. Public operations lock mutex_ and
 * then run Stmt objects; those that write with several statements also open a Transaction, so an
 * exception on the way undoes the whole call. Table layouts and SQL text are both built from
 * upload_kinds() and download_kinds(), which keeps schema and queries in step. Outgoing records
 * pass through add_outgoing, then claim_waiting, then commit_delivery or release_delivery, with
 * held_ remembering in between which rows are out.
 */
#include "store.h"

#include <sqlite3.h>

#include <cctype>
#include <utility>

namespace sandbox {

namespace {

// sqlite3_errmsg describes the latest call on the connection, so this must run before db is used
// again. The text is copied into the exception here, before unwinding lets a Transaction issue
// ROLLBACK and replace it.
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
    throw StoreError("database: " + std::string(what) + ": " +
                     (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// A prepared statement, finalised on every path.
class Stmt {
  public:
    // Only the first statement in `sql` is compiled. On failure SQLite leaves stmt_ null, so
    // nothing leaks although the destructor does not run for a constructor that throws.
    Stmt(sqlite3* db, std::string_view sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
            SQLITE_OK) {
            fail(db, "prepare");
        }
    }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Parameters count from 1, while the column readers below count from 0. SQLITE_TRANSIENT makes
    // SQLite copy the bytes at once, so a temporary may be bound and gone before step().
    Stmt& bind(int i, std::string_view text) {
        check(
            sqlite3_bind_text64(stmt_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
        return *this;
    }
    // nullopt becomes SQL NULL, which stays distinct from an empty string; uploaded_rows relies on
    // that to leave out missing values.
    Stmt& bind_optional(int i, const std::optional<std::string>& text) {
        if (text) return bind(i, std::string_view(*text));
        check(sqlite3_bind_null(stmt_, i));
        return *this;
    }
    Stmt& bind(int i, std::int64_t v) {
        check(sqlite3_bind_int64(stmt_, i, v));
        return *this;
    }
    Stmt& bind_blob(int i, const std::vector<unsigned char>& blob) {
        check(sqlite3_bind_blob64(stmt_, i, blob.data(), blob.size(), SQLITE_TRANSIENT));
        return *this;
    }

    // True while a row is there; false when done. Throws on errors.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(db_, "step");
    }
    // Steps to the end and drops any rows: outside a transaction, a writing statement commits only
    // when it finishes.
    void run() {
        while (step()) {
        }
    }
    // Makes the statement ready for the next record. The result of sqlite3_reset only repeats an
    // error of the last step, which step() has already thrown, so it is ignored.
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

    // sqlite3_column_text goes first because it may convert the value, and sqlite3_column_bytes
    // must measure the converted form. Using that length keeps embedded NUL bytes. SQL NULL also
    // comes back as "", so a query that must tell the two apart has to filter NULL itself.
    std::string text(int col) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }
    std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
    // The pointer belongs to SQLite and lapses at the next step or reset, hence the copy. NULL and
    // a zero-length blob both give an empty vector.
    std::vector<unsigned char> blob(int col) const {
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, col));
        const int n = sqlite3_column_bytes(stmt_, col);
        return p ? std::vector<unsigned char>(p, p + n) : std::vector<unsigned char>();
    }

  private:
    void check(int rc) {
        if (rc != SQLITE_OK) fail(db_, "bind");
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when left by an exception.
class Transaction {
  public:
    // IMMEDIATE takes the write lock up front, so a busy database is waited for here and not met
    // midway, when a read has to turn into a write. If BEGIN fails, the constructor throws and
    // there is nothing to roll back.
    explicit Transaction(sqlite3* db) : db_(db) { exec("BEGIN IMMEDIATE"); }
    // Declare statements after the Transaction, as the callers here do, so that they are finalised
    // before the ROLLBACK. Its result is ignored: a destructor must not throw during unwinding,
    // and SQLite may already have rolled back after a severe error.
    ~Transaction() {
        if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        exec("COMMIT");
        // Reached only when COMMIT succeeded; after a failed one done_ stays false and the
        // destructor rolls back.
        done_ = true;
    }

  private:
    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_, sql);
    }
    sqlite3* db_;
    bool done_ = false;
};

// Identifiers cannot be bound as parameters, so they enter the SQL text this way. Quotes inside a
// name are not doubled: pass only names taken from the kind tables or checked against them.
std::string quoted(std::string_view identifier) { return "\"" + std::string(identifier) + "\""; }

}  // namespace

// "OrderNo" becomes "orderno". The value names of one upload kind must therefore differ in more
// than case and must not map to merchant, comp or received_at, or CREATE TABLE fails on a
// duplicate column. The cast to unsigned char is needed because std::tolower is undefined for
// negative values.
std::string column_name(std::string_view value_name) {
    std::string out(value_name);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

Store::Store(const std::string& path) {
    // NOMUTEX switches off SQLite's own locking of the connection. mutex_ takes its place, so
    // methods must hold it whenever they use db_.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle, which owns the message and has to be
        // closed. The message is copied first because closing frees it.
        std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("database: cannot open " + path + ": " + why);
    }
    try {
        // Set first, so that the journal switch and the table creation below also wait for another
        // process's lock.
        sqlite3_busy_timeout(db_, 5000);
        sqlite3_extended_result_codes(db_, 1);
        if (path != ":memory:" && !path.empty()) exec("PRAGMA journal_mode=WAL");
        // SQLite keeps this setting per connection, not in the file; the ON DELETE CASCADE in
        // create_schema depends on it.
        exec("PRAGMA foreign_keys=ON");
        create_schema();
    } catch (...) {
        // The destructor does not run when the constructor throws, so the connection is closed
        // here.
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

Store::~Store() { sqlite3_close(db_); }

void Store::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string why = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw StoreError("database: " + why);
    }
}

// Builds one script and runs it in a single exec. IF NOT EXISTS lets it run at each opening but
// leaves an existing table as it is: a value added to a kind later gets no column in a database
// already created.
void Store::create_schema() {
    std::string sql = R"(
        CREATE TABLE IF NOT EXISTS accounts (
            merchant   TEXT NOT NULL,
            user       TEXT NOT NULL,
            salt       BLOB NOT NULL,
            iterations INTEGER NOT NULL,
            key        BLOB NOT NULL,
            PRIMARY KEY (merchant, user));
        CREATE TABLE IF NOT EXISTS sessions (
            token_sha256 TEXT PRIMARY KEY,
            merchant     TEXT NOT NULL,
            user         TEXT NOT NULL,
            expires_at   INTEGER NOT NULL);
    )";
    for (const UploadKind& k : upload_kinds()) {
        sql += "CREATE TABLE IF NOT EXISTS " + quoted(k.table) +
               " (merchant TEXT NOT NULL, comp TEXT NOT NULL";
        for (std::string_view v : k.values) {
            bool is_key = false;
            // SQLite accepts NULL in such a primary key and treats NULLs as distinct. Without NOT
            // NULL on key columns, INSERT OR REPLACE in store_records would add a second row
            // instead of replacing the first.
            for (std::string_view key : k.key) is_key = is_key || key == v;
            sql += ", " + quoted(column_name(v)) + (is_key ? " TEXT NOT NULL" : " TEXT");
        }
        sql += ", received_at TEXT NOT NULL, PRIMARY KEY (merchant, comp";
        for (std::string_view key : k.key) sql += ", " + quoted(column_name(key));
        sql += "));\n";
    }
    for (const DownloadKind& k : download_kinds()) {
        // INTEGER PRIMARY KEY makes id the rowid, which add_outgoing reads back after each insert.
        // A NULL delivered_at marks a waiting record; claim_waiting and counts both go by it.
        sql += "CREATE TABLE IF NOT EXISTS " + quoted(k.table) +
               " (id INTEGER PRIMARY KEY, merchant TEXT NOT NULL, company TEXT NOT NULL,"
               " created_at TEXT NOT NULL, delivered_at TEXT, delivered_company TEXT);\n";
        sql += "CREATE TABLE IF NOT EXISTS " + quoted(k.values_table) +
               " (record_id INTEGER NOT NULL"
               " REFERENCES " +
               quoted(k.table) +
               " (id) ON DELETE CASCADE, pos INTEGER NOT NULL,"
               " name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (record_id, pos));\n";
        sql += "CREATE INDEX IF NOT EXISTS " + quoted(std::string(k.table) + "_waiting") + " ON " +
               quoted(k.table) + " (merchant, delivered_at);\n";
    }
    exec(sql.c_str());
}

bool Store::put_account(std::string_view merchant, std::string_view user,
                        const PasswordHash& hash) {
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    // The upsert below does not tell a new row from a replaced one, so this is looked up first.
    // Being inside the write transaction, no other process can add the account in between.
    bool existed;
    {
        Stmt q(db_, "SELECT 1 FROM accounts WHERE merchant = ?1 AND user = ?2");
        q.bind(1, merchant).bind(2, user);
        existed = q.step();
    }
    Stmt s(
        db_,
        "INSERT INTO accounts (merchant, user, salt, iterations, key) VALUES (?1, ?2, ?3, ?4, ?5)"
        " ON CONFLICT (merchant, user) DO UPDATE SET salt = excluded.salt,"
        " iterations = excluded.iterations, key = excluded.key");
    s.bind(1, merchant).bind(2, user).bind_blob(3, hash.salt);
    s.bind(4, std::int64_t{hash.iterations}).bind_blob(5, hash.key);
    s.run();
    // A new password ends the sessions opened with the old one.
    Stmt d(db_, "DELETE FROM sessions WHERE merchant = ?1 AND user = ?2");
    d.bind(1, merchant).bind(2, user).run();
    // The new hash and the end of the old sessions take effect together; a failure before this
    // point keeps both the old password and its sessions.
    tx.commit();
    return !existed;
}

std::optional<PasswordHash> Store::find_account(std::string_view merchant, std::string_view user) {
    std::lock_guard lock(mutex_);
    Stmt q(db_, "SELECT salt, iterations, key FROM accounts WHERE merchant = ?1 AND user = ?2");
    q.bind(1, merchant).bind(2, user);
    if (!q.step()) return std::nullopt;
    PasswordHash h;
    h.salt = q.blob(0);
    h.iterations = static_cast<int>(q.int64(1));
    h.key = q.blob(2);
    return h;
}

void Store::put_session(std::string_view token_hash, std::string_view merchant,
                        std::string_view user, std::int64_t expires_at) {
    std::lock_guard lock(mutex_);
    Stmt s(db_,
           "INSERT OR REPLACE INTO sessions (token_sha256, merchant, user, expires_at)"
           " VALUES (?1, ?2, ?3, ?4)");
    s.bind(1, token_hash).bind(2, merchant).bind(3, user).bind(4, expires_at).run();
}

std::optional<std::string> Store::renew_session(std::string_view token_hash, std::int64_t now,
                                                std::int64_t new_expiry) {
    std::lock_guard lock(mutex_);
    // Check and renewal are one statement, so the session cannot be dropped between them. With
    // `now` 100, a session expiring at 100 is dead and one expiring at 101 is renewed;
    // drop_expired_sessions uses the matching <=.
    Stmt s(db_,
           "UPDATE sessions SET expires_at = ?3 WHERE token_sha256 = ?1 AND expires_at > ?2"
           " RETURNING merchant");
    s.bind(1, token_hash).bind(2, now).bind(3, new_expiry);
    if (!s.step()) return std::nullopt;
    std::string merchant = s.text(0);
    // The first step did the update, but the statement commits only when finished. Running it to
    // the end makes an error at that point throw instead of vanishing in the destructor.
    s.run();
    return merchant;
}

void Store::drop_session(std::string_view token_hash) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "DELETE FROM sessions WHERE token_sha256 = ?1");
    s.bind(1, token_hash).run();
}

void Store::drop_expired_sessions(std::int64_t now) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "DELETE FROM sessions WHERE expires_at <= ?1");
    s.bind(1, now).run();
}

void Store::store_records(std::string_view merchant, std::span<const UploadRecord> records,
                          std::string_view received_at) {
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    // Going kind by kind prepares one INSERT per kind that occurs. Records of a kind keep their
    // order, so of two with the same key the later one stays.
    for (const UploadKind& k : upload_kinds()) {
        std::optional<Stmt> insert;
        for (const UploadRecord& r : records) {
            // Compared by address: r.kind must point at the element of upload_kinds() itself. A
            // record pointing at a copy is passed over without an error.
            if (r.kind != &k) continue;
            if (!insert) {
                std::string sql = "INSERT OR REPLACE INTO " + quoted(k.table) + " (merchant, comp";
                std::string params = "?1, ?2";
                // ?1 and ?2 are taken by merchant and comp. A kind with two values uses ?3 and ?4
                // for them, n ends at 4, and received_at becomes ?5.
                int n = 2;
                for (std::string_view v : k.values) {
                    sql += ", " + quoted(column_name(v));
                    params += ", ?" + std::to_string(++n);
                }
                sql += ", received_at) VALUES (" + params + ", ?" + std::to_string(n + 1) + ")";
                insert.emplace(db_, sql);
            }
            insert->reset();
            insert->bind(1, merchant).bind(2, r.comp);
            // Repeats the numbering used to build the SQL. r.values needs one entry per kind
            // value, or received_at would be bound to the wrong parameter.
            int n = 2;
            for (const std::optional<std::string>& v : r.values) insert->bind_optional(++n, v);
            insert->bind(n + 1, received_at);
            insert->run();
        }
    }
    tx.commit();
}

Store::Claim Store::claim_waiting(const DownloadKind& kind, std::string_view merchant,
                                  std::string_view company) {
    std::lock_guard lock(mutex_);
    Claim claim;
    claim.kind = &kind;
    const std::string table(kind.table);
    {
        Stmt q(db_, "SELECT id FROM " + quoted(kind.table) +
                        " WHERE merchant = ?1 AND delivered_at IS NULL AND (company = ?2 OR"
                        " company = '') ORDER BY id");
        q.bind(1, merchant).bind(2, company);
        while (q.step()) {
            const std::int64_t id = q.int64(0);
            // Holds are not in the database, so the query cannot leave them out. The key includes
            // the table because ids are unique only within one table.
            if (held_.count({table, id}) == 0) claim.ids.push_back(id);
        }
    }
    claim.records.reserve(claim.ids.size());
    Stmt values(db_, "SELECT name, value FROM " + quoted(kind.values_table) +
                         " WHERE record_id = ?1 ORDER BY pos");
    for (std::int64_t id : claim.ids) {
        values.reset();
        values.bind(1, id);
        OutRecord& r = claim.records.emplace_back();
        while (values.step()) r.push_back({values.text(0), values.text(1)});
    }
    // Taken last, so that an error while reading the values leaves no record held without a Claim
    // to release it.
    for (std::int64_t id : claim.ids) held_.insert({table, id});
    return claim;
}

void Store::commit_delivery(const Claim& claim, std::string_view company,
                            std::string_view delivered_at) {
    std::lock_guard lock(mutex_);
    if (claim.kind == nullptr || claim.ids.empty()) return;
    const std::string table(claim.kind->table);
    // Ends the hold on success and on an exception alike. Declared after the lock and before tx,
    // it is destroyed once the COMMIT or ROLLBACK is over but with mutex_ still locked, so no
    // other claim can slip in between.
    struct Unhold {
        std::set<std::pair<std::string, std::int64_t>>& held;
        const std::string& table;
        const std::vector<std::int64_t>& ids;
        ~Unhold() {
            for (std::int64_t id : ids) held.erase({table, id});
        }
    } unhold{held_, table, claim.ids};
    Transaction tx(db_);
    Stmt mark(db_, "UPDATE " + quoted(table) +
                       " SET delivered_at = ?2, delivered_company = ?3 WHERE id = ?1");
    for (std::int64_t id : claim.ids) {
        mark.reset();
        mark.bind(1, id).bind(2, delivered_at).bind(3, company).run();
    }
    tx.commit();
}

// Erasing an id that is not held does nothing, so a release after a successful commit_delivery has
// no effect.
void Store::release_delivery(const Claim& claim) {
    std::lock_guard lock(mutex_);
    if (claim.kind == nullptr) return;
    for (std::int64_t id : claim.ids) held_.erase({std::string(claim.kind->table), id});
}

// `make` runs with mutex_ held and must not call this Store, since the mutex is not recursive. If
// it throws, the records added so far are rolled back. A `count` of 0 returns {0, 0}.
std::pair<std::int64_t, std::int64_t> Store::add_outgoing(
    const DownloadKind& kind, std::string_view merchant, std::string_view company,
    std::size_t count, const std::function<OutRecord(std::int64_t id)>& make,
    std::string_view created_at) {
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    Stmt insert(db_, "INSERT INTO " + quoted(kind.table) +
                         " (merchant, company, created_at) VALUES (?1, ?2, ?3)");
    Stmt value(db_, "INSERT INTO " + quoted(kind.values_table) +
                        " (record_id, pos, name, value) VALUES (?1, ?2, ?3, ?4)");
    std::int64_t first = 0, last = 0;
    for (std::size_t i = 0; i < count; ++i) {
        insert.reset();
        insert.bind(1, merchant).bind(2, company).bind(3, created_at).run();
        // Must be read before the values are inserted, because those inserts change the last rowid
        // too.
        const std::int64_t id = sqlite3_last_insert_rowid(db_);
        if (i == 0) first = id;
        last = id;
        const OutRecord record = make(id);
        std::int64_t pos = 0;
        for (const NamedValue& nv : record) {
            value.reset();
            value.bind(1, id).bind(2, pos++).bind(3, nv.name).bind(4, nv.value).run();
        }
    }
    tx.commit();
    return {first, last};
}

std::vector<std::vector<std::string>> Store::uploaded_rows(
    std::string_view table, std::span<const std::string_view> columns, std::string_view merchant) {
    // Only names from the upload tables reach the SQL text.
    const UploadKind* kind = nullptr;
    for (const UploadKind& k : upload_kinds()) {
        if (k.table == table) kind = &k;
    }
    if (kind == nullptr || columns.empty()) {
        throw StoreError("database: no upload table " + std::string(table));
    }
    std::string list, not_null;
    for (std::string_view c : columns) {
        bool known = false;
        // `columns` must already be in lower case: only the kind's own names are folded before
        // comparing.
        for (std::string_view v : kind->values) known = known || column_name(v) == c;
        if (!known) {
            throw StoreError("database: no column " + std::string(c) + " in " + std::string(table));
        }
        // For columns a and b, list becomes "a", "b" and not_null becomes AND "a" IS NOT NULL AND
        // "b" IS NOT NULL, each name in quotes.
        list += (list.empty() ? "" : ", ") + quoted(c);
        not_null += " AND " + quoted(c) + " IS NOT NULL";
    }
    std::lock_guard lock(mutex_);
    Stmt q(db_, "SELECT DISTINCT " + list + " FROM " + quoted(table) + " WHERE merchant = ?1" +
                    not_null + " ORDER BY " + list);
    q.bind(1, merchant);
    std::vector<std::vector<std::string>> out;
    while (q.step()) {
        std::vector<std::string>& row = out.emplace_back();
        for (std::size_t i = 0; i < columns.size(); ++i) row.push_back(q.text(static_cast<int>(i)));
    }
    return out;
}

std::vector<Store::TableCount> Store::counts(std::string_view merchant) {
    std::lock_guard lock(mutex_);
    // Both forms contain ?1, so the same bind call fits either; binding a parameter the statement
    // lacks would throw.
    const std::string where = merchant.empty() ? " WHERE ?1 = ''" : " WHERE merchant = ?1";
    std::vector<TableCount> out;
    for (const UploadKind& k : upload_kinds()) {
        Stmt q(db_, "SELECT count(*) FROM " + quoted(k.table) + where);
        q.bind(1, merchant);
        // An aggregate without GROUP BY gives exactly one row, even for an empty table, so the
        // result of step() needs no test.
        q.step();
        out.push_back({std::string(k.table), q.int64(0), 0, false});
    }
    for (const DownloadKind& k : download_kinds()) {
        // count(delivered_at) skips NULLs: of five rows with two delivered, the columns are 3 and
        // 2.
        Stmt q(db_, "SELECT count(*) - count(delivered_at), count(delivered_at) FROM " +
                        quoted(k.table) + where);
        q.bind(1, merchant);
        q.step();
        out.push_back({std::string(k.table), q.int64(0), q.int64(1), true});
    }
    return out;
}

}  // namespace sandbox
