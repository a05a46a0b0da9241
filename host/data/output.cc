#include "data/output.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "common/failure.h"
#include "data/file_output.h"

namespace host {

namespace fs = std::filesystem;

namespace {

struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct Finalize {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Database = std::unique_ptr<sqlite3, CloseDb>;
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// An SQL identifier in double quotes, inner quotes doubled, so that a name
// from outside is only ever a name.
std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

void check_table_name(const std::string& table) {
    if (table.empty()) throw usage_error("the table name is empty");
    if (table.find('\0') != std::string::npos)
        throw usage_error("the table name holds a NUL character");
    if (lower_ascii(table).rfind("sqlite_", 0) == 0)
        throw usage_error("'" + table +
                          "' is a name SQLite keeps for itself; choose another table");
}

Database open_database(const fs::path& database) {
    std::error_code ec;
    if (!fs::is_regular_file(database, ec))
        throw usage_error("no such database: " + database.string());
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    Database db(raw);
    if (rc != SQLITE_OK)
        throw usage_error("cannot open " + database.string() +
                          " for writing: " + (raw ? sqlite3_errmsg(raw) : "out of memory"));
    sqlite3_busy_timeout(db.get(), 10000);
    return db;
}

void exec(sqlite3* db, const std::string& sql, const fs::path& database) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string why = error ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        throw run_error(database.string() + ": " + why);
    }
}

void insert_into_table(const Output& o, const Records& records) {
    Database db = open_database(o.database);
    exec(db.get(), "BEGIN IMMEDIATE", o.database);
    try {
        exec(db.get(), "CREATE TABLE IF NOT EXISTS " + quoted(o.table) + " (" +
                           (records.columns.empty() ? std::string("\"column1\" TEXT")
                                                    : [&] {
                                                          std::string cols;
                                                          for (const auto& c : records.columns)
                                                              cols += (cols.empty() ? "" : ", ") +
                                                                      quoted(c) + " TEXT";
                                                          return cols;
                                                      }()) +
                           ")",
             o.database);
        // The table's columns (SQLite compares names without regard to ASCII case).
        std::map<std::string, std::string> existing;
        {
            sqlite3_stmt* raw = nullptr;
            if (sqlite3_prepare_v2(db.get(), "SELECT name FROM pragma_table_info(?)", -1, &raw,
                                   nullptr) != SQLITE_OK)
                throw run_error(sqlite3_errmsg(db.get()));
            Statement st(raw);
            sqlite3_bind_text(st.get(), 1, o.table.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(st.get()) == SQLITE_ROW) {
                const std::string name =
                    reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
                existing.emplace(lower_ascii(name), name);
            }
        }
        std::map<std::string, std::string> in_records;
        for (const std::string& c : records.columns) {
            if (!in_records.emplace(lower_ascii(c), c).second)
                throw run_error("the records hold the value names '" + in_records[lower_ascii(c)] +
                                "' and '" + c +
                                "', which a SQLite table cannot tell apart; write them to a file");
            if (!existing.count(lower_ascii(c))) {
                exec(db.get(),
                     "ALTER TABLE " + quoted(o.table) + " ADD COLUMN " + quoted(c) + " TEXT",
                     o.database);
                existing.emplace(lower_ascii(c), c);
            }
        }
        if (!records.columns.empty()) {
            std::string names, marks;
            for (const std::string& c : records.columns) {
                names += (names.empty() ? "" : ", ") + quoted(c);
                marks += marks.empty() ? "?" : ", ?";
            }
            sqlite3_stmt* raw = nullptr;
            const std::string sql =
                "INSERT INTO " + quoted(o.table) + " (" + names + ") VALUES (" + marks + ")";
            if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
                throw run_error(sqlite3_errmsg(db.get()));
            Statement st(raw);
            for (const auto& row : records.rows) {
                sqlite3_reset(st.get());
                for (std::size_t i = 0; i < row.size(); ++i) {
                    const int at = static_cast<int>(i) + 1;
                    if (row[i])
                        sqlite3_bind_text(st.get(), at, row[i]->data(),
                                          static_cast<int>(row[i]->size()), SQLITE_TRANSIENT);
                    else
                        sqlite3_bind_null(st.get(), at);
                }
                if (sqlite3_step(st.get()) != SQLITE_DONE)
                    throw run_error(sqlite3_errmsg(db.get()));
            }
        }
        exec(db.get(), "COMMIT", o.database);
    } catch (const Failure& f) {
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw run_error("cannot insert into table " + o.table + " of " + o.database.string() +
                        ": " + f.what());
    }
}

}  // namespace

Output Output::to_file(const fs::path& file, std::optional<Format> format) {
    Output o;
    if (file == "-") {
        o.type = Type::standard_output;
        o.format = format.value_or(Format::csv);
        return o;
    }
    if (names_folder(file)) {
        o.file = file;
        o.folder = true;
        o.format = format.value_or(Format::csv);
        return o;
    }
    const auto by_name = format_for(file);
    if (!by_name && !format)
        throw usage_error("cannot tell the format of " + file.string() +
                          ": use a .csv or .json file (or --format)");
    o.file = file;
    o.format = format ? *format : *by_name;
    return o;
}

Output Output::to_table(std::string table, fs::path database) {
    Output o;
    o.type = Type::table;
    o.table = std::move(table);
    o.database = std::move(database);
    return o;
}

std::string Output::describe() const {
    switch (type) {
        case Type::file:
            return folder && !file.string().ends_with('/') ? file.string() + "/" : file.string();
        case Type::standard_output:
            return "standard output";
        case Type::table:
            return "table " + table + " of " + database.string();
    }
    return {};
}

std::string Output::arguments() const {
    auto shell = [](const std::string& s) {
        if (s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                "-_./:=+,@") == std::string::npos &&
            !s.empty())
            return s;
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    switch (type) {
        case Type::file:
            return "--out " + shell(describe()) +
                   (folder || format_for(file) != format
                        ? std::string(" --format ") + (format == Format::csv ? "csv" : "json")
                        : std::string());
        case Type::standard_output:
            return std::string("--out - --format ") + (format == Format::csv ? "csv" : "json");
        case Type::table:
            return "--into " + shell(table) + " --database " + shell(database.string());
    }
    return {};
}

void check_creatable(const Output& o) {
    switch (o.type) {
        case Output::Type::standard_output:
            return;
        case Output::Type::file:
            check_file_creatable(o);
            return;
        case Output::Type::table: {
            check_table_name(o.table);
            Database db = open_database(o.database);
            if (sqlite3_db_readonly(db.get(), "main") == 1)
                throw usage_error("cannot write to " + o.database.string() + ": it is read-only");
            char* error = nullptr;
            // Reading the schema shows it is a database; an immediate
            // transaction shows that it can be written now.
            if (sqlite3_exec(db.get(),
                             "SELECT count(*) FROM sqlite_schema; BEGIN IMMEDIATE; ROLLBACK",
                             nullptr, nullptr, &error) != SQLITE_OK) {
                const std::string why = error ? error : sqlite3_errmsg(db.get());
                sqlite3_free(error);
                throw usage_error("cannot write to " + o.database.string() + ": " + why);
            }
            return;
        }
    }
}

void write_output(const Output& o, const Records& records, std::ostream& standard_output,
                  const DeliveryLabel& delivery) {
    const auto text = [&] { return o.format == Format::csv ? to_csv(records) : to_json(records); };
    switch (o.type) {
        case Output::Type::file:
            write_file_output(o, records, delivery);
            return;
        case Output::Type::standard_output:
            standard_output << text() << std::flush;
            if (!standard_output) throw run_error("cannot write to standard output");
            return;
        case Output::Type::table:
            insert_into_table(o, records);
            return;
    }
}

}  // namespace host
