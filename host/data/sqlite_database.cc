// The built-in implementation of Database: a SQLite file.
#include <sqlite3.h>

#include <memory>

#include "common/failure.h"
#include "data/source.h"

namespace host {

namespace fs = std::filesystem;

namespace {

// sqlite3_close refuses to close a connection that still has unfinalized statements. Each
// Statement below is local to one call, so none outlives that call to block this.
struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct Finalize {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// Judges the text after the first statement: "SELECT 1; " leaves only a blank and passes, while a
// second statement or even a trailing comment does not.
bool only_blanks_and_semicolons(const char* p) {
    for (; p && *p; ++p)
        if (*p != ';' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return false;
    return true;
}

// Holds one connection for its lifetime. query collects what read delivers; read and execute_rows
// compile exactly one statement through prepare, while execute hands its text to sqlite3_exec,
// which runs several if given.
class SqliteDatabase final : public Database {
  public:
    SqliteDatabase(const fs::path& file, Purpose purpose)
        : name_(file.string()), purpose_(purpose) {
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) throw usage_error("no such database: " + name_);
        sqlite3* raw = nullptr;
        const int flags = purpose == Purpose::read ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
        const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
        // SQLite can hand back a handle even when opening fails. Taking ownership before rc is
        // tested gets it closed when the constructor throws, and keeps it valid for
        // sqlite3_errmsg.
        db_.reset(raw);
        if (rc != SQLITE_OK)
            throw usage_error("cannot open " + name_ +
                              (purpose == Purpose::write ? " for writing: " : ": ") +
                              (raw ? sqlite3_errmsg(raw) : "out of memory"));
        // A statement that meets another connection's lock retries for up to 10000 ms, ten
        // seconds, before it fails as busy.
        sqlite3_busy_timeout(db_.get(), 10000);
    }

    const std::string& name() const override { return name_; }
    Dialect dialect() const override { return Dialect::sqlite; }
    char quote() const override { return '"'; }
    sqlite3* handle() const { return db_.get(); }

    Table query(const std::string& sql, const std::string& hint) override {
        return collect_rows([&](const RowSink& sink) { read(sql, hint, sink); });
    }

    // Rows reach the sink as they are stepped, so a failure on a later row comes after earlier
    // ones were already delivered.
    void read(const std::string& sql, const std::string& hint, const RowSink& sink) override {
        Statement st = prepare(sql, hint);
        // Tested before the first step, so a DELETE with a RETURNING clause is refused without
        // deleting anything. A connection opened for writing may run one.
        if (purpose_ == Purpose::read && !sqlite3_stmt_readonly(st.get()))
            throw run_error("the query must only read (a SELECT statement)");
        const int n = sqlite3_column_count(st.get());
        if (n == 0) throw run_error("the query returns no columns");
        std::vector<std::string> names;
        for (int i = 0; i < n; ++i) {
            const char* name = sqlite3_column_name(st.get(), i);
            names.emplace_back(name ? name : "");
        }
        // The sink gets the names as SQLite reports them and is called even when no row follows;
        // the unique names serve the BLOB message below.
        sink.columns(names);
        const std::vector<std::string> columns = unique_column_names(names);
        std::size_t rows = 0;
        std::vector<Cell> row;
        for (;;) {
            const int step = sqlite3_step(st.get());
            if (step == SQLITE_DONE) break;
            if (step != SQLITE_ROW)
                throw run_error("query failed on " + name_ + ": " + sqlite3_errmsg(db_.get()));
            // Builds the cells anew for each row, since the sink may have moved the last ones out.
            row.assign(static_cast<std::size_t>(n), Cell{});
            for (int i = 0; i < n; ++i) {
                Cell& c = row[static_cast<std::size_t>(i)];
                // SQLite types each value, not the column, so one column can give an integer in
                // one row and text in the next.
                switch (sqlite3_column_type(st.get(), i)) {
                    case SQLITE_INTEGER:
                        c.type = Cell::Type::integer;
                        c.integer = sqlite3_column_int64(st.get(), i);
                        break;
                    case SQLITE_FLOAT:
                        c = real_cell(sqlite3_column_double(st.get(), i));
                        break;
                    case SQLITE_TEXT: {
                        c.type = Cell::Type::text;
                        const auto* p =
                            reinterpret_cast<const char*>(sqlite3_column_text(st.get(), i));
                        // The length is asked for after sqlite3_column_text, so it counts the
                        // bytes of the UTF-8 form, and text with a NUL inside is kept whole.
                        c.text.assign(p ? p : "",
                                      static_cast<std::size_t>(sqlite3_column_bytes(st.get(), i)));
                        break;
                    }
                    case SQLITE_BLOB:
                        throw run_error("column '" + columns[static_cast<std::size_t>(i)] +
                                        "' holds a BLOB (row " + std::to_string(rows + 1) +
                                        "), which cannot be sent; select it as text or leave it "
                                        "out");
                    default:
                        c.type = Cell::Type::null;
                        break;
                }
            }
            ++rows;
            sink.row(row);
        }
    }

    void execute(const std::string& sql) override {
        char* error = nullptr;
        if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            // The message is copied before sqlite3_free releases SQLite's buffer.
            const std::string why = error ? error : sqlite3_errmsg(db_.get());
            sqlite3_free(error);
            throw run_error(name_ + ": " + why);
        }
    }

    // Opens no transaction: unless the caller has called begin, each row is committed by itself
    // and rows before a failing one stay written.
    void execute_rows(const std::string& sql, const ParamRows& p) override {
        Statement st = prepare(sql, {});
        for (std::size_t r = 0; r < p.rows; ++r) {
            // A statement that has been stepped must be reset before it takes new values. Every
            // parameter is bound again below, so none carries over from the previous row.
            sqlite3_reset(st.get());
            for (std::size_t i = 0; i < p.params; ++i) {
                // SQLite numbers parameters from 1.
                const int at = static_cast<int>(i) + 1;
                if (p.integer[i]) {
                    sqlite3_bind_int64(st.get(), at, p.number(r, i));
                } else if (const std::string* v = p.text(r, i)) {
                    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the string need not
                    // outlive this call.
                    sqlite3_bind_text(st.get(), at, v->data(), static_cast<int>(v->size()),
                                      SQLITE_TRANSIENT);
                } else {
                    sqlite3_bind_null(st.get(), at);
                }
            }
            if (sqlite3_step(st.get()) != SQLITE_DONE)
                throw run_error(name_ + ": " + sqlite3_errmsg(db_.get()));
        }
    }

    void check_writable() override {
        // SQLite may open a write-protected file read-only even when asked for read and write, so
        // a successful open proves nothing yet.
        if (sqlite3_db_readonly(db_.get(), "main") == 1)
            throw usage_error("cannot write to " + name_ + ": it is read-only");
        // sqlite3_exec stops at the first statement that fails, so a refused BEGIN IMMEDIATE
        // leaves no transaction open.
        char* error = nullptr;
        // Reading the schema shows it is a database; an immediate
        // transaction shows that it can be written now.
        if (sqlite3_exec(db_.get(), "SELECT count(*) FROM sqlite_schema; BEGIN IMMEDIATE; ROLLBACK",
                         nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string why = error ? error : sqlite3_errmsg(db_.get());
            sqlite3_free(error);
            throw usage_error("cannot write to " + name_ + ": " + why);
        }
    }

    // IMMEDIATE takes the write lock now, so a busy database fails here and not at the first
    // write.
    void begin() override { execute("BEGIN IMMEDIATE"); }
    void commit() override { execute("COMMIT"); }
    // The result is ignored: with no transaction open, SQLite merely reports an error.
    void rollback() noexcept override {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }

  private:
    // The length passed includes the terminating NUL, which spares SQLite a copy of the text. hint
    // is added only to errors found while compiling, not to those met while stepping.
    Statement prepare(const std::string& sql, const std::string& hint) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size()) + 1, &raw,
                               &tail) != SQLITE_OK) {
            // A file that is not a database is as wrong an argument as one that is missing.
            if (sqlite3_errcode(db_.get()) == SQLITE_NOTADB)
                throw usage_error(name_ + " is not a SQLite database");
            throw run_error("query failed on " + name_ + ": " + sqlite3_errmsg(db_.get()) + hint);
        }
        // Owned before the checks below, so a throw still finalizes it. Text that is empty or only
        // a comment compiles without error to a null statement.
        Statement st(raw);
        if (!st) throw run_error("the query holds no statement");
        if (!only_blanks_and_semicolons(tail))
            throw run_error("the query must be one statement; more follow it");
        return st;
    }

    std::string name_;
    Purpose purpose_;
    std::unique_ptr<sqlite3, CloseDb> db_;
};

}  // namespace

std::unique_ptr<Database> open_sqlite(const fs::path& file, Purpose purpose) {
    return std::make_unique<SqliteDatabase>(file, purpose);
}

}  // namespace host
