#include "data/table_writer.h"

#include <cstdint>
#include <cstdio>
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

void check_table_name(const std::string& table, Dialect dialect) {
    if (table.empty()) throw usage_error("the table name is empty");
    if (table.find('\0') != std::string::npos)
        throw usage_error("the table name holds a NUL character");
    if (dialect == Dialect::sqlite && lower_ascii(table).rfind("sqlite_", 0) == 0)
        throw usage_error("'" + table +
                          "' is a name SQLite keeps for itself; choose another table");
}

}  // namespace

TableSql::TableSql(Dialect dialect, char quote, std::string table)
    : dialect_(dialect), quote_(quote == ' ' ? '"' : quote), table_(std::move(table)) {}

std::string TableSql::quoted(const std::string& name) const {
    const char close = quote_ == '[' ? ']' : quote_;
    std::string out(1, quote_);
    for (char c : name) {
        if (c == close) out += close;
        out += c;
    }
    return out + close;
}

std::string TableSql::text_type(bool in_key) const {
    switch (dialect_) {
        case Dialect::mysql:
            return in_key ? "VARCHAR(255)" : "TEXT";  // MySQL cannot key a TEXT column
        case Dialect::sqlserver:
            return in_key ? "NVARCHAR(450)" : "NVARCHAR(MAX)";
        default:
            return "TEXT";
    }
}

std::string TableSql::index_name(const std::string& what) const {
    std::uint32_t h = 2166136261u;  // FNV-1a: the same name every run, on every machine
    for (unsigned char c : table_) h = (h ^ c) * 16777619u;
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
    for (const auto& c : columns) cols += quoted(c) + " " + text_type(keyed(c)) + ", ";
    cols += quoted(kDeliveryColumn) + " " +
            (dialect_ == Dialect::mysql       ? std::string("VARCHAR(100)")
             : dialect_ == Dialect::sqlserver ? std::string("NVARCHAR(100)")
                                              : std::string("TEXT")) +
            ", " + quoted(kPositionColumn) + (dialect_ == Dialect::sqlite ? " INTEGER" : " BIGINT");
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
    const bool delivery = column == kDeliveryColumn;
    const std::string type = delivery && dialect_ == Dialect::mysql       ? "VARCHAR(100)"
                             : delivery && dialect_ == Dialect::sqlserver ? "NVARCHAR(100)"
                                                                          : text_type(in_key);
    return "ALTER TABLE " + quoted(table_) +
           (dialect_ == Dialect::sqlserver ? " ADD " : " ADD COLUMN ") + quoted(column) + " " +
           type;
}

std::string TableSql::add_position_column() const {
    return "ALTER TABLE " + quoted(table_) +
           (dialect_ == Dialect::sqlserver ? " ADD " : " ADD COLUMN ") + quoted(kPositionColumn) +
           (dialect_ == Dialect::sqlite ? " INTEGER" : " BIGINT");
}

std::string TableSql::probe() const { return "SELECT * FROM " + quoted(table_) + " WHERE 1 = 0"; }

std::string TableSql::unique_index(const std::string& index,
                                   const std::vector<std::string>& columns) const {
    std::vector<std::string> q;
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

std::string TableSql::count_delivery(const std::string& delivery) const {
    return "SELECT COUNT(*) FROM " + quoted(table_) + " WHERE " + quoted(kDeliveryColumn) + " = " +
           literal(delivery);
}

namespace {

constexpr std::size_t kParamsPerStatement = 600;  // PostgreSQL takes up to 65,535

std::size_t count_of(const Table& t) {
    if (t.rows.empty() || t.rows[0].empty()) return 0;
    const Cell& c = t.rows[0][0];
    if (c.type == Cell::Type::integer) return static_cast<std::size_t>(c.integer);
    if (c.type == Cell::Type::text) return static_cast<std::size_t>(std::stoull(c.text));
    if (c.type == Cell::Type::decimal) return static_cast<std::size_t>(c.decimal.Lo64);
    return 0;
}

}  // namespace

TableWrite write_table(Database& db, const std::string& table, const Records& records,
                       const std::string& delivery, const std::vector<std::string>& key,
                       bool update_changed) {
    if (delivery.empty() ||
        delivery.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789:-_") !=
            std::string::npos)
        throw run_error("'" + delivery + "' is no delivery identity");
    check_table_name(table, db.dialect());
    const TableSql sql(db.dialect(), db.quote(), table);
    const std::string where = "cannot insert into table " + table + " of " + db.name() + ": ";

    // The value names, each once regardless of letter case, and the key among them.
    std::map<std::string, std::string> in_records;
    for (const std::string& c : records.columns) {
        if (!in_records.emplace(lower_ascii(c), c).second)
            throw run_error(where + "the records hold the value names '" +
                            in_records[lower_ascii(c)] + "' and '" + c +
                            "', which a table cannot tell apart; write them to a file");
        if (lower_ascii(c) == kDeliveryColumn || lower_ascii(c) == kPositionColumn)
            throw run_error(where + "the records hold a value named " + c +
                            ", a column the tool keeps for itself");
    }
    for (const std::string& k : key)
        if (!in_records.count(lower_ascii(k)))
            throw usage_error("the key column " + k + " is not among the values of the records (" +
                              joined(records.columns) + ")");

    TableWrite done;
    try {
        // The table and its columns first: MySQL ends a transaction at each of
        // these, so they cannot be part of the delivery's.
        db.execute(sql.create_table(records.columns, key));
        std::map<std::string, std::string> existing;  // lower case -> the table's spelling
        for (const std::string& c : db.query(sql.probe()).columns)
            existing.emplace(lower_ascii(c), c);
        auto name_in_table = [&](const std::string& c) { return existing.at(lower_ascii(c)); };
        for (const std::string& c : records.columns) {
            if (existing.count(lower_ascii(c))) continue;
            bool in_key = false;
            for (const auto& k : key) in_key = in_key || lower_ascii(k) == lower_ascii(c);
            db.execute(sql.add_column(c, in_key));
            existing.emplace(lower_ascii(c), c);
        }
        if (!existing.count(kDeliveryColumn)) {
            db.execute(sql.add_column(kDeliveryColumn, false));
            existing.emplace(kDeliveryColumn, kDeliveryColumn);
        }
        if (!existing.count(kPositionColumn)) {
            db.execute(sql.add_position_column());
            existing.emplace(kPositionColumn, kPositionColumn);
        }
        db.execute(sql.unique_index(sql.index_name("delivery"), {name_in_table(kDeliveryColumn),
                                                                 name_in_table(kPositionColumn)}));
        std::vector<std::string> key_columns;
        for (const auto& k : key) key_columns.push_back(name_in_table(k));
        if (!key_columns.empty()) db.execute(sql.unique_index(sql.index_name("key"), key_columns));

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
        const std::vector<KeyedChange> changes = changed_by_key(
            db, sql, table, records, key_columns, record_columns, delivery);
        db.begin();
        try {
            const std::size_t before = count_of(db.query(sql.count_delivery(delivery)));
            if (params.rows > 0 && db.dialect() == Dialect::postgresql) {
                // psqlODBC sends a parameter array a row at a time, each parsed and
                // planned by the server: groups of rows in one statement spare that.
                const std::size_t group =
                    std::max<std::size_t>(1, kParamsPerStatement / columns.size());
                for (std::size_t first = 0; first < params.rows;) {
                    const std::size_t per =
                        params.rows - first >= group ? group : params.rows - first;
                    const std::size_t groups = per == group ? (params.rows - first) / group : 1;
                    ParamRows g;
                    g.rows = groups;
                    g.params = per * columns.size();
                    g.first = first;
                    g.group = per;
                    for (std::size_t r = 0; r < per; ++r)
                        g.integer.insert(g.integer.end(), params.integer.begin(),
                                         params.integer.end());
                    const std::size_t n = columns.size();
                    g.text = [&, first, per, n](std::size_t row, std::size_t p) {
                        return params.text(first + row * per + p / n, p % n);
                    };
                    g.number = [&, first, per, n](std::size_t row, std::size_t p) {
                        return params.number(first + row * per + p / n, p % n);
                    };
                    db.execute_rows(sql.insert(columns, key_columns, per), g);
                    first += groups * per;
                }
            } else if (params.rows > 0) {
                db.execute_rows(sql.insert(columns, key_columns), params);
            }
            const std::size_t after = count_of(db.query(sql.count_delivery(delivery)));
            if (update_changed)
                update_changed_rows(db, sql, table, records, key_columns, record_columns, changes);
            db.commit();
            done.inserted = after - before;
            done.already_there = records.rows.size() - done.inserted;
            done.other_values = changes.size();
            done.updated = update_changed && !changes.empty();
            for (const KeyedChange& k : changes) done.other_value_keys.push_back(k.key);
        } catch (...) {
            // Drivers differ in what they keep of a failed statement: drop it all.
            db.rollback();
            throw;
        }
    } catch (const Failure& f) {
        if (f.code() == ExitCode::usage) throw;
        throw run_error(where + f.what());
    }
    return done;
}

TableWrite write_table(const Output& o, const Records& records, const std::string& delivery) {
    const std::unique_ptr<Database> db = open_database(o.access, Purpose::write);
    return write_table(*db, o.table, records, delivery, o.key, o.update_changed);
}

void check_table_target(const Output& o) {
    check_table_name(o.table, is_odbc(o.access.name) ? Dialect::other : Dialect::sqlite);
    const std::unique_ptr<Database> db = open_database(o.access, Purpose::write);
    check_table_name(o.table, db->dialect());
    db->check_writable();
    prove_table_writable(*db, o.table);
}

}  // namespace host
