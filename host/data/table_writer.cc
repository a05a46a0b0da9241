#include "data/table_writer.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>

#include "common/failure.h"
#include "data/table_changes.h"
#include "data/table_probe.h"

namespace host {

namespace {

// A text literal: single quotes doubled. Only for texts this tool makes
// (a delivery's identity, a table name), checked to hold no backslash, which
// MySQL would read as an escape.
std::string literal(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\\') throw run_error("the name '" + s + "' holds a backslash");
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
    return out;
}

// A NUL would end the SQL early where it is passed on as a C string. The prefix SQLite reserves is
// refused in any letter case.
void check_table_name(const std::string& table, Dialect dialect) {
    if (table.empty()) throw usage_error("the table name is empty");
    if (table.find('\0') != std::string::npos)
        throw usage_error("the table name holds a NUL character");
    if (dialect == Dialect::sqlite && lower_ascii(table).rfind("sqlite_", 0) == 0)
        throw usage_error("'" + table +
                          "' is a name SQLite keeps for itself; choose another table");
}

// A name's length as the server counts it against its limit: PostgreSQL
// counts bytes (and cuts a longer name to 63), the others characters.
std::size_t name_length(const std::string& name, Dialect dialect) {
    if (dialect == Dialect::postgresql) return name.size();
    std::size_t n = 0;
    for (unsigned char c : name) n += (c & 0xC0) != 0x80;
    return n;
}

std::string length_text(std::size_t n, Dialect dialect) {
    return std::to_string(n) + (dialect == Dialect::postgresql ? " bytes" : " characters");
}

// A table name the server would cut (two outputs could become one table):
// refused before anything is fetched.
void check_table_length(const Database& db, const std::string& table) {
    const std::size_t limit = db.name_limits().table;
    const std::size_t n = name_length(table, db.dialect());
    if (limit == 0 || n <= limit) return;
    throw usage_error("the table name '" + table + "' is " + length_text(n, db.dialect()) +
                      " long, and " + db.name() + " takes names of at most " +
                      length_text(limit, db.dialect()) +
                      " (a longer one is cut, and two tables could become one): choose a "
                      "shorter one");
}

}  // namespace

// A driver that reports a blank has no quoting character of its own. The standard double quote is
// used then, so quoted() has a character to write in each case.
TableSql::TableSql(Dialect dialect, char quote, std::string table)
    : dialect_(dialect), quote_(quote == ' ' ? '"' : quote), table_(std::move(table)) {}

// Only the closing character can end a name, so only that one is doubled. With double quotes a"b
// becomes "a""b"; with brackets a]b becomes [a]]b].
std::string TableSql::quoted(const std::string& name) const {
    const char close = quote_ == '[' ? ']' : quote_;
    std::string out(1, quote_);
    for (char c : name) {
        if (c == close) out += close;
        out += c;
    }
    return out + close;
}

std::string TableSql::type_of(const std::string& column, bool in_key) const {
    if (column == kPositionColumn) return dialect_ == Dialect::sqlite ? "INTEGER" : "BIGINT";
    const bool delivery = column == kDeliveryColumn;
    switch (dialect_) {
        // A key compares bytes: the servers' default collations take "SO-A1"
        // and "so-a1", or "Café" and "Cafe", for one key. MySQL cannot key a TEXT column.
        case Dialect::mysql:
            return delivery ? "VARCHAR(100)"
                   : in_key ? "VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"
                            : "TEXT";
        case Dialect::sqlserver:
            return delivery ? "NVARCHAR(100)"
                   : in_key ? "NVARCHAR(450) COLLATE Latin1_General_100_BIN2"
                            : "NVARCHAR(MAX)";
        default:
            return "TEXT";
    }
}

// The table name enters as a hash, so the result has a fixed length and plain characters whatever
// the table is called: 24 characters for "delivery". Changing the hash or the prefix would give
// existing tables a second set of indexes under new names.
std::string TableSql::index_name(const std::string& what) const {
    std::uint32_t h = 2166136261u;  // FNV-1a: the same name every run, on every machine
    // The bytes are read as unsigned because sign extension would alter the hash for characters
    // outside ASCII. Wrapping at 32 bits is part of the algorithm.
    for (unsigned char c : table_) h = (h ^ c) * 16777619u;
    // Eight digits, padded with zeros, and the closing NUL.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", h);
    return std::string("bridge_") + hex + "_" + what;
}

std::string TableSql::create_table(const std::vector<std::string>& columns,
                                   const std::vector<std::string>& key) const {
    auto keyed = [&](const std::string& c) {
        for (const auto& k : key)
            if (lower_ascii(k) == lower_ascii(c)) return true;
        return false;
    };
    std::string cols;
    for (const auto& c : columns) cols += quoted(c) + " " + type_of(c, keyed(c)) + ", ";
    cols += quoted(kDeliveryColumn) + " " + type_of(kDeliveryColumn, false) + ", " +
            quoted(kPositionColumn) + " " + type_of(kPositionColumn, false);
    switch (dialect_) {
        case Dialect::sqlserver:
            return "IF OBJECT_ID(" + std::string("N") + literal(table_) +
                   ", N'U') IS NULL CREATE TABLE " + quoted(table_) + " (" + cols + ")";
        case Dialect::mysql:
            return "CREATE TABLE IF NOT EXISTS " + quoted(table_) + " (" + cols +
                   ") DEFAULT CHARSET=utf8mb4";
        default:
            return "CREATE TABLE IF NOT EXISTS " + quoted(table_) + " (" + cols + ")";
    }
}

std::string TableSql::add_column(const std::string& column, bool in_key) const {
    return "ALTER TABLE " + quoted(table_) +
           (dialect_ == Dialect::sqlserver ? " ADD " : " ADD COLUMN ") + quoted(column) + " " +
           type_of(column, in_key);
}

std::string TableSql::add_position_column() const { return add_column(kPositionColumn, false); }

// The condition is never true, so no rows come back, but the result still carries the column
// names. This avoids a different catalogue query for each DBMS.
std::string TableSql::probe() const { return "SELECT * FROM " + quoted(table_) + " WHERE 1 = 0"; }

std::string TableSql::unique_index(const std::string& index,
                                   const std::vector<std::string>& columns) const {
    std::vector<std::string> q;
    q.reserve(columns.size());
    for (const auto& c : columns) q.push_back(quoted(c));
    const std::string on = quoted(table_) + " (" + joined(q) + ")";
    switch (dialect_) {
        case Dialect::sqlserver:
            // Rows from before the delivery column have none: a filtered index lets them be.
            return "IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N" + literal(index) +
                   " AND object_id = OBJECT_ID(N" + literal(table_) + ")) CREATE UNIQUE INDEX " +
                   quoted(index) + " ON " + on + " WHERE " + q.front() + " IS NOT NULL";
        case Dialect::other:
            return "CREATE UNIQUE INDEX " + quoted(index) + " ON " + on;
        default:
            return "CREATE UNIQUE INDEX IF NOT EXISTS " + quoted(index) + " ON " + on;
    }
}

std::string TableSql::insert(const std::vector<std::string>& columns,
                             const std::vector<std::string>& key, std::size_t rows) const {
    std::vector<std::string> q, marks;
    for (const auto& c : columns) {
        q.push_back(quoted(c));
        marks.push_back("?");
    }
    const std::string into = "INSERT INTO " + quoted(table_) + " (" + joined(q) + ")";
    switch (dialect_) {
        case Dialect::sqlite:
        case Dialect::postgresql: {
            std::string values;
            for (std::size_t r = 0; r < std::max<std::size_t>(rows, 1); ++r)
                values += (r ? ", (" : "(") + joined(marks) + ")";
            return into + " VALUES " + values + " ON CONFLICT DO NOTHING";
        }
        case Dialect::mysql: {
            // Setting a key column to itself changes nothing: the row is skipped
            // and counted 0. (INSERT IGNORE would also hide bad values.)
            const std::string k = quoted(key.empty() ? std::string(kPositionColumn) : key.front());
            return into + " VALUES (" + joined(marks) + ") ON DUPLICATE KEY UPDATE " + k + " = " +
                   k;
        }
        case Dialect::sqlserver: {
            std::vector<std::string> source;
            source.reserve(q.size());
            for (const auto& c : q) source.push_back("s." + c);
            std::string match =
                "(t." + q[0] + " = s." + q[0] + " AND t." + q[1] + " = s." + q[1] + ")";
            if (!key.empty()) {
                std::string k;
                for (const auto& c : key)
                    k += (k.empty() ? "" : " AND ") + ("t." + quoted(c) + " = s." + quoted(c));
                match += " OR (" + k + ")";
            }
            return "MERGE INTO " + quoted(table_) + " WITH (HOLDLOCK) AS t USING (VALUES (" +
                   joined(marks) + ")) AS s (" + joined(q) + ") ON " + match +
                   " WHEN NOT MATCHED THEN INSERT (" + joined(q) + ") VALUES (" + joined(source) +
                   ");";
        }
        case Dialect::other:
            break;
    }
    // A driver of unknown SQL: the unique index refuses a delivery written again.
    return into + " VALUES (" + joined(marks) + ")";
}

std::string TableSql::key_collations() const {
    switch (dialect_) {
        case Dialect::postgresql: {
            // An escape string: its backslashes mean the same whatever
            // standard_conforming_strings says.
            std::string name = "E'";
            for (char c : quoted(table_)) {
                if (c == '\\' || c == '\'') name += c;
                name += c;
            }
            name += "'";
            return "SELECT a.attname, CASE WHEN t.typname = 'citext' THEN 'the type citext' WHEN "
                   "NOT c.collisdeterministic THEN 'the collation ' || c.collname ELSE '' END "
                   "FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid LEFT JOIN "
                   "pg_collation c ON c.oid = a.attcollation WHERE a.attrelid = to_regclass(" +
                   name + ") AND a.attnum > 0 AND NOT a.attisdropped";
        }
        case Dialect::mysql: {
            // The name in hexadecimal: no escape of any sql_mode can change it.
            std::string hex;
            for (unsigned char c : table_) {
                char two[3];
                std::snprintf(two, sizeof two, "%02X", c);
                hex += two;
            }
            return "SELECT COLUMN_NAME, CASE WHEN COLLATION_NAME IS NULL OR RIGHT(COLLATION_NAME, "
                   "4) "
                   "= '_bin' OR COLLATION_NAME = 'binary' THEN '' ELSE CONCAT('the collation ', "
                   "COLLATION_NAME) END FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                   "DATABASE() AND TABLE_NAME = CONVERT(X'" +
                   (hex.empty() ? std::string("00") : hex) + "' USING utf8mb4)";
        }
        case Dialect::sqlserver:
            return "SELECT c.name, CASE WHEN UPPER(c.collation_name) LIKE '%[_]CI%' OR "
                   "UPPER(c.collation_name) LIKE '%[_]AI%' THEN 'the collation ' + "
                   "c.collation_name ELSE '' END FROM sys.columns c WHERE c.object_id = "
                   "OBJECT_ID(N" +
                   literal(table_) + ")";
        default:
            return {};
    }
}

std::string TableSql::count_delivery(const std::string& delivery) const {
    return "SELECT COUNT(*) FROM " + quoted(table_) + " WHERE " + quoted(kDeliveryColumn) + " = " +
           literal(delivery);
}

namespace {

// Divided by the number of columns, this gives the records per statement: 12 columns make 50.
constexpr std::size_t kParamsPerStatement = 600;  // PostgreSQL takes up to 65,535

// Drivers return COUNT(*) in different types, so integer, text and decimal are all read. An empty
// result counts as 0.
std::size_t count_of(const Table& t) {
    if (t.rows.empty() || t.rows[0].empty()) return 0;
    const Cell& c = t.rows[0][0];
    if (c.type == Cell::Type::integer) return static_cast<std::size_t>(c.integer);
    if (c.type == Cell::Type::text) return static_cast<std::size_t>(std::stoull(c.text));
    if (c.type == Cell::Type::decimal) return static_cast<std::size_t>(c.decimal.Lo64);
    return 0;
}

}  // namespace

namespace {

// Throws unless the records can go into a table: a delivery identity the
// statements can hold, a table name, value names a table tells apart and
// leaves to the records, and the key among them.
void check_records(const std::string& table, Dialect dialect, const Records& records,
                   const std::string& delivery, const std::vector<std::string>& key,
                   const std::string& where) {
    if (delivery.empty() ||
        delivery.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789:-_") !=
            std::string::npos)
        throw run_error("'" + delivery + "' is no delivery identity");
    check_table_name(table, dialect);
    // The value names, each once regardless of letter case, and the key among them.
    std::map<std::string, std::string> in_records;
    for (const std::string& c : records.columns) {
        // NOLINTBEGIN(performance-inefficient-string-concatenation): an error message
        if (!in_records.emplace(lower_ascii(c), c).second)
            throw run_error(where + "the records hold the value names '" +
                            in_records[lower_ascii(c)] + "' and '" + c +
                            "', which a table cannot tell apart; write them to a file");
        if (lower_ascii(c) == kDeliveryColumn || lower_ascii(c) == kPositionColumn)
            throw run_error(where + "the records hold a value named " + c +
                            ", a column the tool keeps for itself");
        // NOLINTEND(performance-inefficient-string-concatenation)
    }
    for (const std::string& k : key)
        if (!in_records.count(lower_ascii(k)))
            throw usage_error("the key column " + k + " is not among the values of the records (" +
                              joined(records.columns) + ")");
}

// A table that exists and compares a key column without regard to case or
// accents would take two keys for one and leave a record out as "already
// there": refused, naming the column and how it compares.
void check_key_exact(Database& db, const TableSql& sql, const std::string& table,
                     const std::vector<std::string>& key) {
    const std::string query = key.empty() ? std::string() : sql.key_collations();
    if (query.empty()) return;
    for (const auto& row : db.query(query).rows) {
        if (row.size() < 2 || row[0].type != Cell::Type::text || row[1].type != Cell::Type::text ||
            row[1].text.empty())
            continue;
        for (const std::string& k : key)
            if (lower_ascii(k) == lower_ascii(row[0].text))
                throw usage_error(
                    "the key column " + row[0].text + " of table " + table + " of " + db.name() +
                    " compares without regard to letter case or accents (" + row[1].text +
                    "), so keys such as SO-A1 and so-a1 would count as one and a record would "
                    "be left out; make the column compare bytes (on MariaDB/MySQL the collation "
                    "utf8mb4_bin, on SQL Server a _BIN2 collation, on PostgreSQL the default "
                    "collation), or write into a new table");
    }
}

// The table's columns as the statements name them, lower case to the table's spelling.
using TableColumns = std::map<std::string, std::string>;

// The table, each column the records bring, the delivery and position
// columns and the unique indexes, made where missing. MySQL ends a
// transaction at each of these statements, so they cannot be part of the
// delivery's.
TableColumns make_schema(Database& db, const TableSql& sql, const Records& records,
                         const std::vector<std::string>& key) {
    db.execute(sql.create_table(records.columns, key));
    TableColumns existing;
    for (const std::string& c : db.query(sql.probe()).columns) existing.emplace(lower_ascii(c), c);
    for (const std::string& c : records.columns) {
        if (existing.count(lower_ascii(c))) continue;
        bool in_key = false;
        for (const auto& k : key) in_key = in_key || lower_ascii(k) == lower_ascii(c);
        db.execute(sql.add_column(c, in_key));
        existing.emplace(lower_ascii(c), c);
    }
    for (const char* own : {kDeliveryColumn, kPositionColumn})
        if (!existing.count(own)) {
            db.execute(sql.add_column(own, false));
            existing.emplace(own, own);
        }
    auto name_in_table = [&](const std::string& c) { return existing.at(lower_ascii(c)); };
    db.execute(sql.unique_index(sql.index_name("delivery"),
                                {name_in_table(kDeliveryColumn), name_in_table(kPositionColumn)}));
    std::vector<std::string> key_columns;
    key_columns.reserve(key.size());
    for (const auto& k : key) key_columns.push_back(name_in_table(k));
    if (!key_columns.empty()) db.execute(sql.unique_index(sql.index_name("key"), key_columns));
    return existing;
}

// Inserts the rows. psqlODBC sends a parameter array a row at a time, each
// parsed and planned by the server: on PostgreSQL groups of rows go in one
// statement instead.
void insert_rows(Database& db, const TableSql& sql, const std::vector<std::string>& columns,
                 const std::vector<std::string>& key_columns, const ParamRows& params) {
    if (params.rows == 0) return;
    if (db.dialect() != Dialect::postgresql) {
        db.execute_rows(sql.insert(columns, key_columns), params);
        return;
    }
    const std::size_t n = columns.size();
    const std::size_t group = std::max<std::size_t>(1, kParamsPerStatement / n);
    for (std::size_t first = 0; first < params.rows;) {
        const std::size_t per = params.rows - first >= group ? group : params.rows - first;
        const std::size_t groups = per == group ? (params.rows - first) / group : 1;
        ParamRows g;
        g.rows = groups;
        g.params = per * n;
        g.first = first;
        g.group = per;
        for (std::size_t r = 0; r < per; ++r)
            g.integer.insert(g.integer.end(), params.integer.begin(), params.integer.end());
        g.text = [&, first, per, n](std::size_t row, std::size_t p) {
            return params.text(first + row * per + p / n, p % n);
        };
        g.number = [&, first, per, n](std::size_t row, std::size_t p) {
            return params.number(first + row * per + p / n, p % n);
        };
        db.execute_rows(sql.insert(columns, key_columns, per), g);
        first += groups * per;
    }
}

// The rows of the delivery in one transaction; what was inserted is what the
// table holds of the delivery after it less what it held before.
// `before_commit` runs inside the transaction, after the inserts.
TableWrite insert_counted(Database& db, const TableSql& sql, const std::string& delivery,
                          const std::vector<std::string>& columns,
                          const std::vector<std::string>& key_columns, const ParamRows& params,
                          const std::function<void()>& before_commit) {
    TableWrite done;
    db.begin();
    try {
        const std::size_t before = count_of(db.query(sql.count_delivery(delivery)));
        insert_rows(db, sql, columns, key_columns, params);
        const std::size_t after = count_of(db.query(sql.count_delivery(delivery)));
        before_commit();
        db.commit();
        done.inserted = after - before;
        done.already_there = params.rows - done.inserted;
    } catch (...) {
        // Drivers differ in what they keep of a failed statement: drop it all.
        db.rollback();
        throw;
    }
    return done;
}

}  // namespace

TableWrite write_table(Database& db, const std::string& table, const Records& records,
                       const std::string& delivery, const std::vector<std::string>& key,
                       bool update_changed) {
    const std::string where = "cannot insert into table " + table + " of " + db.name() + ": ";
    check_records(table, db.dialect(), records, delivery, key, where);
    check_table_length(db, table);
    // A value name the server would cut could never be written: said at the
    // delivery, with the way to write its records.
    // NOLINTBEGIN(performance-inefficient-string-concatenation): an error message
    if (const std::size_t limit = db.name_limits().column; limit > 0)
        for (const std::string& c : records.columns)
            if (const std::size_t n = name_length(c, db.dialect()); n > limit)
                throw run_error(where + "the value name '" + c + "' is " +
                                length_text(n, db.dialect()) +
                                " long, and the server takes column names of at most " +
                                length_text(limit, db.dialect()) +
                                " (a longer one is cut); write these records to a file "
                                "instead (--out FILE.csv or FILE.json, or bridge journal "
                                "export with --out FILE)");
    // NOLINTEND(performance-inefficient-string-concatenation)
    const TableSql sql(db.dialect(), db.quote(), table);
    check_key_exact(db, sql, table, key);
    try {
        const TableColumns existing = make_schema(db, sql, records, key);
        auto name_in_table = [&](const std::string& c) { return existing.at(lower_ascii(c)); };
        std::vector<std::string> key_columns;
        key_columns.reserve(key.size());
        for (const auto& k : key) key_columns.push_back(name_in_table(k));
        std::vector<std::string> columns{name_in_table(kDeliveryColumn),
                                         name_in_table(kPositionColumn)};
        for (const auto& c : records.columns) columns.push_back(name_in_table(c));
        ParamRows params;
        params.rows = records.rows.size();
        params.params = columns.size();
        params.integer.assign(columns.size(), false);
        params.integer[1] = true;
        params.text = [&](std::size_t row, std::size_t p) -> const std::string* {
            if (p == 0) return &delivery;
            const auto& values = records.rows[row];
            if (p - 2 >= values.size()) return nullptr;  // a short record: Null
            const auto& v = values[p - 2];
            return v ? &*v : nullptr;
        };
        params.number = [](std::size_t row, std::size_t) {
            return static_cast<std::int64_t>(row + 1);
        };

        std::vector<std::string> record_columns;
        for (const auto& c : records.columns) record_columns.push_back(name_in_table(c));
        const std::vector<KeyedChange> changes =
            changed_by_key(db, sql, table, records, key_columns, record_columns, delivery);
        TableWrite done = insert_counted(db, sql, delivery, columns, key_columns, params, [&] {
            if (update_changed)
                update_changed_rows(db, sql, table, records, key_columns, record_columns, changes);
        });
        done.other_values = changes.size();
        done.updated = update_changed && !changes.empty();
        for (const KeyedChange& k : changes) done.other_value_keys.push_back(k.key);
        return done;
    } catch (const Failure& f) {
        if (f.code() == ExitCode::usage) throw;
        throw run_error(where + f.what());
    }
}

TableWrite write_table(const Output& o, const Records& records, const std::string& delivery) {
    const std::unique_ptr<Database> db = open_database(o.access, Purpose::write);
    return write_table(*db, o.table, records, delivery, o.key, o.update_changed);
}

void check_table_target(const Output& o) {
    check_table_name(o.table, is_odbc(o.access.name) ? Dialect::other : Dialect::sqlite);
    const std::unique_ptr<Database> db = open_database(o.access, Purpose::write);
    check_table_name(o.table, db->dialect());
    check_table_length(*db, o.table);
    db->check_writable();
    check_key_exact(*db, TableSql(db->dialect(), db->quote(), o.table), o.table, o.key);
    prove_table_writable(*db, o.table);
}

}  // namespace host
