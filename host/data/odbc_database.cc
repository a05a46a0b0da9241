// Database over ODBC: PostgreSQL, MariaDB/MySQL, SQL Server or any other
// driver. Exact numerics arrive as text and become the platform's DECIMAL
// (never a double); dates as text in the session's time zone, pinned at
// connect; booleans as booleans.
#include <cstdlib>
#include <fstream>

#include "common/failure.h"
#include "common/password_file.h"
#include "data/odbc_api.h"
#include "data/source.h"

namespace host {

namespace fs = std::filesystem;

namespace {

// "server db.local:5432", "DSN shop": what a user recognises in a message.
std::string server_of(const std::vector<std::pair<std::string, std::string>>& parts,
                      const std::string& name) {
    // When a key comes twice the last value wins, and a server goes before a DSN.
    // "Server=db.local;Port=5432" gives "server db.local:5432"; a port with neither server nor DSN
    // falls through to `name`.
    std::string server, port, dsn;
    for (const auto& [key, value] : parts) {
        const std::string k = lower_ascii(key);
        if (k == "server" || k == "servername" || k == "host") server = value;
        if (k == "port") port = value;
        if (k == "dsn") dsn = value;
    }
    if (!server.empty()) return "server " + server + (port.empty() ? "" : ":" + port);
    if (!dsn.empty()) return "DSN " + dsn;
    return name;
}

std::string password_of(const DatabaseAccess& a) {
    if (a.password_file) return read_password_file(*a.password_file, "database password file");
    if (a.password_env) {
        const char* v = std::getenv(a.password_env->c_str());
        if (!v || !*v)
            throw usage_error("the environment variable " + *a.password_env +
                              " (database-password-env) holds no database password");
        return v;
    }
    return {};
}

// A time zone name or offset; anything else could change what the SQL does.
std::string checked_zone(const std::string& zone) {
    // The constructor puts the zone between single quotes in a SET statement, so the permitted
    // characters include no quote, space or semicolon. Only the characters are checked; a zone
    // that does not exist is left for the server to refuse.
    if (zone.empty() ||
        zone.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_+-:/") !=
            std::string::npos)
        throw usage_error("'" + zone +
                          "' is no time zone (use a name such as UTC or Europe/Berlin, or +05:30)");
    return zone;
}

// "2024-03-01 10:00:00.5+00" (an offset, which the pinned session zone makes
// redundant, is dropped), "2024-03-01", "10:00:00".
struct ParsedDate {
    bool zero = false;
    bool past_the_end = false;  // 9999-12-31 23:59:59.5 or later: rounds past the last second
    bool duration = false;      // a TIME of 24 hours or more, or below zero ("838:59:59")
    std::optional<double> value;
};

ParsedDate parse_date(const std::string& s) {
    ParsedDate out;
    int y = 1899, mo = 12, d = 30, h = 0, mi = 0;
    double sec = 0;
    std::size_t i = 0;
    auto number = [&](std::size_t digits, int& to) {
        if (i + digits > s.size()) return false;
        to = 0;
        for (std::size_t k = 0; k < digits; ++k) {
            const char c = s[i + k];
            if (c < '0' || c > '9') return false;
            to = to * 10 + (c - '0');
        }
        i += digits;
        return true;
    };
    auto take = [&](char c) {
        if (i < s.size() && s[i] == c) return ++i, true;
        return false;
    };
    const bool time_only = s.size() >= 3 && s[2] == ':';
    // MySQL's TIME holds durations: "-01:00:00", "838:59:59".
    if (const auto colon = s.find(':'); !time_only && colon != std::string::npos && colon > 0 &&
                                        s.find('-', 1) == std::string::npos &&
                                        s.find_first_not_of("-0123456789:.") == std::string::npos) {
        out.duration = true;
        return out;
    }
    if (!time_only) {
        if (!number(4, y) || !take('-') || !number(2, mo) || !take('-') || !number(2, d))
            return out;
        if (y == 0 || mo == 0 || d == 0) {
            out.zero = true;
            return out;
        }
        if (i < s.size() && (s[i] == ' ' || s[i] == 'T')) ++i;
    }
    if (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        int whole = 0;
        if (!number(2, h) || !take(':') || !number(2, mi) || !take(':') || !number(2, whole))
            return out;
        if (time_only && h > 23) {
            out.duration = true;
            return out;
        }
        sec = whole;
        if (take('.')) {
            double scale = 0.1;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                sec += (s[i++] - '0') * scale;
                scale /= 10;
            }
        }
    }
    if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == 'Z')) i = s.size();
    if (i != s.size()) return out;
    if (y == 9999 && mo == 12 && d == 31 && h == 23 && mi == 59 && sec >= 59.5) {
        out.past_the_end = true;
        return out;
    }
    out.value = date_value(y, mo, d, h, mi, sec);
    return out;
}

// A setting a driver is given unless the connection string names it.
struct DriverQuirk {
    const char* driver;  // the start of the driver's file name, lower case
    Dialect dialect;
    bool write_only;     // only for a writing session
    const char* unless;  // the key (lower case) that, given, leaves it alone
    const char* setting;
    bool narrow_utf8;        // text then crosses as UTF-8 bytes (Connection::set_narrow_utf8)
    bool read_only = false;  // only for a reading session
};

constexpr DriverQuirk kDriverQuirks[] = {
    // psqlODBC wraps each statement of a transaction in a savepoint of its own
    // unless told otherwise; the writer rolls back the whole delivery on any
    // error anyway, so a writing session goes without (a third faster).
    {"psqlodbc", Dialect::postgresql, true, "protocol", "Protocol=7.4-1", false},
    // MariaDB's driver converts every wide value with a converter of its own
    // (a quarter of the client's time per text cell, 90% of it per text
    // parameter): with the connection's charset pinned to utf8mb4, text
    // crosses as the server's UTF-8 byte for byte, exact up to non-BMP
    // characters. A charset the user names keeps the wide path.
    {"libmaodbc", Dialect::mysql, false, "charset", "CHARSET=utf8mb4", true},
    // psqlODBC holds a query's whole result in memory unless it reads it
    // through a cursor in pieces: a push reads its table so, to hold one part.
    {"psqlodbc", Dialect::postgresql, false, "usedeclarefetch", "UseDeclareFetch=1;Fetch=10000",
     false, true},
};

class OdbcDatabase final : public Database {
  public:
    OdbcDatabase(const DatabaseAccess& access, Purpose purpose)
        : name_(shown_database(access.name)) {
        const std::string cs = access.name.substr(kOdbcPrefix.size());
        check_database_name(access.name, "the database");
        const auto parts = connection_string_parts(cs, "the database");
        server_ = server_of(parts, name_);
        const std::string zone = checked_zone(access.time_zone);
        const std::string password = password_of(access);
        try {
            connection_ = std::make_unique<odbc::Connection>(cs, password);
        } catch (const odbc::Error& e) {
            throw run_error("cannot connect to " + server_ + " (" + name_ + "): " + e.what());
        }
        dialect_ = dialect_named(connection_->dbms_name());
        // A driver that needs a setting of its own is connected again with it.
        std::string added;
        bool narrow_utf8 = false;
        const std::string driver = lower_ascii(connection_->driver_name());
        for (const DriverQuirk& q : kDriverQuirks) {
            if (q.dialect != dialect_ || driver.rfind(q.driver, 0) != 0) continue;
            if (q.write_only && purpose != Purpose::write) continue;
            if (q.read_only && purpose != Purpose::read) continue;
            bool given = false;
            for (const auto& [key, value] : parts) given = given || lower_ascii(key) == q.unless;
            if (given) continue;
            added += std::string(added.empty() ? "" : ";") + q.setting;
            narrow_utf8 = narrow_utf8 || q.narrow_utf8;
        }
        if (!added.empty()) {
            connection_.reset();
            try {
                connection_ = std::make_unique<odbc::Connection>(
                    cs + (cs.empty() || cs.back() == ';' ? "" : ";") + added, password);
            } catch (const odbc::Error& e) {
                throw run_error("cannot connect to " + server_ + " (" + name_ + "): " + e.what());
            }
            if (narrow_utf8) connection_->set_narrow_utf8(true);
        }
        quote_ = connection_->quote();
        // The session's time zone, so that a time-stamp with a zone reads the same everywhere.
        try {
            switch (dialect_) {
                case Dialect::postgresql:
                    connection_->execute("SET TIME ZONE '" + zone + "'");
                    if (purpose == Purpose::read)
                        connection_->execute(
                            "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
                    break;
                case Dialect::mysql:
                    connection_->execute(
                        "SET time_zone = '" +
                        (lower_ascii(zone) == "utc" ? std::string("+00:00") : zone) + "'");
                    if (purpose == Purpose::read)
                        connection_->execute("SET SESSION TRANSACTION READ ONLY");
                    else
                        // A value that does not fit is an error, never a shorter value
                        // (a server in a non-strict mode cuts it and warns).
                        connection_->execute(
                            "SET SESSION sql_mode = IF(@@SESSION.sql_mode = '', "
                            "'STRICT_ALL_TABLES', CONCAT(@@SESSION.sql_mode, "
                            "',STRICT_ALL_TABLES'))");
                    break;
                default:
                    break;
            }
        } catch (const odbc::Error& e) {
            throw run_error(server_ + ": cannot set up the session (time zone " + zone +
                            (purpose == Purpose::write ? ", strict mode" : "") + "): " + e.what());
        }
    }

    const std::string& name() const override { return name_; }
    Dialect dialect() const override { return dialect_; }
    char quote() const override { return quote_; }
    NameLimits name_limits() const override {
        NameLimits limits{connection_->max_table_name(), connection_->max_column_name()};
        // MariaDB's driver reports 256 and 255 where MariaDB and MySQL take 64 characters.
        if (dialect_ == Dialect::mysql)
            for (std::size_t* l : {&limits.table, &limits.column})
                *l = *l == 0 ? 64 : std::min<std::size_t>(*l, 64);
        return limits;
    }

    Table query(const std::string& sql, const std::string& hint) override {
        return collect_rows([&](const RowSink& sink) { read(sql, hint, sink); });
    }

    void read(const std::string& sql, const std::string& hint, const RowSink& sink) override {
        std::vector<odbc::Column> columns;
        std::vector<std::string> names;
        std::vector<Cell> out;
        try {
            connection_->query(
                sql,
                [&](const std::vector<odbc::Column>& c) {
                    columns = c;
                    for (const auto& col : c) names.push_back(col.name);
                    sink.columns(names);
                    names = unique_column_names(std::move(names));
                },
                [&](std::vector<odbc::Value>& values, std::size_t row) {
                    out.assign(values.size(), Cell{});
                    for (std::size_t i = 0; i < values.size(); ++i)
                        out[i] = cell_of(columns[i], names[i], values[i], row);
                    sink.row(out);
                });
        } catch (const odbc::Error& e) {
            throw run_error("query failed on " + server_ + ": " + e.what() + hint);
        }
    }

    void execute(const std::string& sql) override {
        try {
            connection_->execute(sql);
        } catch (const odbc::Error& e) {
            throw run_error(server_ + ": " + e.what());
        }
    }

    void execute_rows(const std::string& sql, const ParamRows& p) override {
        // Filled by position, so the order must follow the fields of odbc::Params; `p.params` is
        // the count of parameters in a row.
        odbc::Params params{p.rows, p.params, p.integer, p.text, p.number, p.group, p.first};
        try {
            connection_->execute_rows(sql, params);
        } catch (const odbc::Error& e) {
            throw run_error(server_ + ": " + e.what());
        }
    }

    void check_writable() override {}

    // ODBC has no call to start a transaction: with autocommit off, the next statement opens one.
    // Each begin needs a commit or a rollback to turn autocommit on again.
    void begin() override {
        try {
            connection_->set_autocommit(false);
        } catch (const odbc::Error& e) {
            throw run_error(server_ + ": " + e.what());
        }
    }
    void commit() override {
        try {
            connection_->end_transaction(true);
            connection_->set_autocommit(true);
        } catch (const odbc::Error& e) {
            throw run_error(server_ + ": " + e.what());
        }
    }
    // The order matters, since turning autocommit on commits whatever is still open. If the
    // rollback throws, that switch is skipped, and the exception is swallowed so that the error
    // which led here stays the one reported.
    void rollback() noexcept override {
        try {
            connection_->end_transaction(false);
            connection_->set_autocommit(true);
        } catch (...) {
        }
    }

  private:
    // A value as a cell. A value no upload can carry is a refused cell, in
    // words of its own; a column whose type none can is refused at once.
    Cell cell_of(const odbc::Column& col, const std::string& name, odbc::Value& v,
                 std::size_t row) const {
        Cell c;
        const auto where = [&] {
            return "column '" + name + "' (row " + std::to_string(row) + ")";
        };
        switch (v.type) {
            case odbc::Value::Type::null:
                return c;
            case odbc::Value::Type::integer:
                c.type = col.kind == odbc::Kind::bit ? Cell::Type::boolean : Cell::Type::integer;
                c.integer = v.integer;
                return c;
            case odbc::Value::Type::real:
                return real_cell(v.real);
            case odbc::Value::Type::text:
                break;
        }
        switch (col.kind) {
            case odbc::Kind::exact: {
                if (const auto d = decimal_from_text(v.text)) {
                    c.type = Cell::Type::decimal;
                    c.decimal = *d;
                    return c;
                }
                const std::string n = lower_ascii(v.text);
                if (n == "nan")
                    return refused_cell(
                        "holds NaN, which is not a number; select NULL or a number for it");
                if (n == "infinity" || n == "-infinity")
                    return refused_cell("holds " + n +
                                        ", which is no number an upload can carry; select NULL "
                                        "or a number for it");
                return refused_cell("holds " + v.text +
                                    ", which the platform's decimal type cannot hold exactly (at "
                                    "most 28 digits)");
            }
            case odbc::Kind::datetime: {
                const std::string why = no_date(v.text);
                if (!why.empty()) return refused_cell(why);
                c.type = Cell::Type::date;
                c.real = *parse_date(v.text).value;
                return c;
            }
            case odbc::Kind::boolean_text: {
                const std::string b = lower_ascii(v.text);
                c.type = Cell::Type::boolean;
                if (b == "1" || b == "t" || b == "true")
                    c.integer = 1;
                else if (b == "0" || b == "f" || b == "false")
                    c.integer = 0;
                else
                    return refused_cell("holds '" + v.text + "', which is no boolean");
                return c;
            }
            case odbc::Kind::binary:
                throw run_error(where() +
                                " holds binary data, which cannot be sent; select it as "
                                "text or leave it out");
            case odbc::Kind::money_text:
                throw run_error(where() + " is of the type " + col.type_name +
                                ", which the driver gives as text in the server's locale; cast "
                                "it in the query (" +
                                name + "::numeric)");
            default:
                c.type = Cell::Type::text;
                c.text = std::move(v.text);
                return c;
        }
    }

    // Empty for a date the platform holds; else what `text` holds and why
    // it is none, in words of its own.
    std::string no_date(const std::string& text) const {
        const std::string pick = "; select NULL or a real date for it";
        if (dialect_ == Dialect::postgresql) {
            // psqlODBC gives PostgreSQL's infinities as these (a date's as a zero date).
            if (text == "9999-12-31 23:59:59")
                return "holds infinity (the driver gives it as 9999-12-31 23:59:59, so that "
                       "moment itself reads the same and is refused too), which is no date; "
                       "select NULL for it (CASE WHEN isfinite(col) THEN col END) or a real date";
            if (text.rfind("9999-01-01", 0) == 0 && text.ends_with(" BC"))
                return "holds -infinity (the driver gives it as " + text + "), which is no date" +
                       pick;
        }
        const ParsedDate d = parse_date(text);
        if (d.zero)
            return dialect_ == Dialect::postgresql
                       ? "holds infinity or -infinity (the driver gives a date's as " + text +
                             "), which is no date" + pick
                       : "holds the zero date " + text + ", which is no date" + pick;
        if (d.past_the_end)
            return "holds " + text +
                   ", which rounds past the last second the platform's dates hold (9999-12-31 "
                   "23:59:59); select it to the second (date_trunc, CAST(... AS DATETIME))";
        if (d.duration)
            return "holds the time " + text +
                   ", which is no time of day (a duration of 24 hours or more, or below zero); "
                   "select it as text or in seconds (TIME_TO_SEC)";
        if (!d.value) return "holds " + text + ", which is no date from the year 100 to 9999";
        return {};
    }

    std::string name_, server_;
    std::unique_ptr<odbc::Connection> connection_;
    Dialect dialect_ = Dialect::other;
    // Replaced by the driver's own quote character once the final connection is open.
    char quote_ = '"';
};

}  // namespace

std::unique_ptr<Database> open_odbc(const DatabaseAccess& access, Purpose purpose) {
    return std::make_unique<OdbcDatabase>(access, purpose);
}

}  // namespace host
