/*
 * Decides from a database's name whether it is an ODBC source or a SQLite file, and opens it
 * accordingly. Connection strings go through one parser, connection_string_parts, on which both
 * the check of a name and its printable form are built, so the two agree on where a key or value
 * ends. read_table and read_rows open a connection of their own for each call, and collect_rows
 * turns a row-by-row read into a whole Table. Nothing is shared between calls.
 */
#include "data/source.h"

#include <cstring>
#include <filesystem>

#include "common/failure.h"
#include "data/odbc_drivers.h"

namespace host {

namespace {

// The drivers skip any white space around keys, '=' and values (isspace:
// newlines and form feeds too), so a key is what they take it for.
constexpr const char* kBlanks = " \t\n\v\f\r";

// A string of nothing but blanks returns early, since substr with npos as its start would throw
// std::out_of_range.
std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(kBlanks);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// strchr also matches the terminating NUL when asked for '\0', so without the second test a NUL
// character would count as blank.
bool blank(char c) { return std::strchr(kBlanks, c) != nullptr && c != '\0'; }

// A key whose value is a secret: the drivers' names for a password, and any
// key that holds one ("sslpassword").
bool secret_key(const std::string& key) {
    const std::string k = lower_ascii(trimmed(key));
    return k == "pwd" || k.find("password") != std::string::npos ||
           k.find("passwd") != std::string::npos;
}

}  // namespace

bool is_odbc(const std::string& name) { return name.rfind(kOdbcPrefix, 0) == 0; }

// Walks the string with i at the start of a part; each round skips an empty part or adds one pair,
// then moves i past the next semicolon. "DSN=shop; UID=me" gives {DSN, shop} and {UID, me}. Keys
// keep their letter case and repeated keys are all returned, so callers must fold case themselves.
std::vector<std::pair<std::string, std::string>> connection_string_parts(const std::string& s,
                                                                         const std::string& where) {
    std::vector<std::pair<std::string, std::string>> parts;
    // Not shown: it could be in a password.
    for (std::size_t at = 0; at < s.size(); ++at)
        if (static_cast<unsigned char>(s[at]) < 0x20 || s[at] == 0x7F)
            throw usage_error("the connection string of " + where +
                              " holds a control character (at character " + std::to_string(at + 1) +
                              "), which drivers read differently; write it on one line");
    std::size_t i = 0;
    while (i < s.size()) {
        // A semicolon before the next '=' means that this part has no '=' of its own. In
        // "DSN=x;;UID=y" the second round starts at 6 with semi 6 and eq 10: the part is empty and
        // i moves to 7.
        const std::size_t eq = s.find('=', i);
        const std::size_t semi = s.find(';', i);
        if (eq == std::string::npos || (semi != std::string::npos && semi < eq)) {
            // Blanks or an empty part between two semicolons are no setting.
            const std::string rest =
                trimmed(s.substr(i, semi == std::string::npos ? s.npos : semi - i));
            // Not repeated: it could be the rest of a password.
            if (!rest.empty())
                throw usage_error("the connection string of " + where + " is malformed: part " +
                                  std::to_string(parts.size() + 1) + " is no `key=value` setting");
            // Reached with blanks after the last semicolon, as in "DSN=shop; ".
            if (semi == std::string::npos) break;
            i = semi + 1;
            continue;
        }
        std::string key = trimmed(s.substr(i, eq - i));
        if (key.empty())
            throw usage_error("the connection string of " + where +
                              " is malformed: a setting has no name");
        // A brace opens a braced value only as the first character after these blanks; in "a=b{c"
        // it is ordinary text.
        std::size_t j = eq + 1;
        while (j < s.size() && blank(s[j])) ++j;
        std::string value;
        if (j < s.size() && s[j] == '{') {
            // A braced value runs to the closing brace; "}}" stands for one brace.
            for (++j;; ++j) {
                // NOLINTBEGIN(performance-inefficient-string-concatenation): an error message
                if (j >= s.size())
                    throw usage_error("the connection string of " + where +
                                      " is malformed: the value of " + key +
                                      " opens a brace it does not close");
                // NOLINTEND(performance-inefficient-string-concatenation)
                if (s[j] == '}') {
                    // "{a}}b}" yields "a}b": the first of the two braces is added, this step and
                    // the loop's own skip the second, and the last brace, with none after it,
                    // closes the value.
                    if (j + 1 < s.size() && s[j + 1] == '}') {
                        value += '}';
                        ++j;
                        continue;
                    }
                    break;
                }
                // Semicolons, '=' and outer blanks are kept as they stand inside braces, so
                // "{a;b=c }" is one value.
                value += s[j];
            }
            // Past the closing brace only blanks may come before a semicolon or the end. At the
            // end, i becomes one more than the size, which also stops the outer loop.
            ++j;
            while (j < s.size() && blank(s[j])) ++j;
            // NOLINTBEGIN(performance-inefficient-string-concatenation): an error message
            if (j < s.size() && s[j] != ';')
                throw usage_error("the connection string of " + where +
                                  " is malformed: text follows the braced value of " + key);
            // NOLINTEND(performance-inefficient-string-concatenation)
            i = j + 1;
        } else {
            // An unbraced value ends at the first semicolon but may contain '=': "a=b=c" gives the
            // key "a" and the value "b=c".
            const std::size_t end = s.find(';', j);
            value = trimmed(s.substr(j, end == std::string::npos ? s.npos : end - j));
            i = end == std::string::npos ? s.size() : end + 1;
        }
        parts.emplace_back(std::move(key), std::move(value));
    }
    return parts;
}

// A name without the prefix passes as a file name unless it looks like a connection string;
// whether the file exists is left to open_sqlite.
void check_database_name(const std::string& name, const std::string& where) {
    if (!is_odbc(name)) {
        // A connection string given without its prefix would be taken for a file name.
        const std::string l = lower_ascii(name);
        // A file that really is called "dsn=x" is still accepted, and the error_code keeps exists
        // from throwing. The message quotes the name only up to its first semicolon, because later
        // settings could include a password.
        std::error_code ec;
        if ((l.starts_with("dsn=") || l.starts_with("driver=") || l.starts_with("filedsn=")) &&
            !std::filesystem::exists(name, ec))
            throw usage_error(where + " '" + name.substr(0, name.find(';')) +
                              ";...' looks like an ODBC connection string: write odbc: before "
                              "it (odbc:" +
                              name.substr(0, name.find('=') + 1) + "...)");
        return;
    }
    const std::string cs = name.substr(kOdbcPrefix.size());
    // The parser takes an empty string as zero parts without complaint, so it has to be refused
    // here.
    if (trimmed(cs).empty())
        throw usage_error(where +
                          " names no ODBC connection: give odbc:DSN=NAME or "
                          "odbc:Driver={...};Server=...");
    // Parsing throws on a malformed string, so this loop checks the syntax too. The message below
    // repeats the key but not the value.
    for (const auto& [key, value] : connection_string_parts(cs, where)) {
        const std::string k = lower_ascii(key);
        // NOLINTBEGIN(performance-inefficient-string-concatenation): an error message
        if (k == "pwd" || k == "password")
            throw usage_error(
                "the connection string of " + where + " holds a password (" + key +
                "=), which other users could read in the process list or the file; leave it "
                "out and give it with --database-password-file FILE, database-password-file or "
                "database-password-env in the profile, or the DSN's own entry");
        // NOLINTEND(performance-inefficient-string-concatenation)
    }
}

// A name without a secret comes back exactly as given. One with a secret is rebuilt from its
// parts, so spacing around them is lost: "odbc:DSN=shop; PWD=x" becomes "odbc:DSN=shop;PWD=***".
std::string shown_database(const std::string& name) {
    if (!is_odbc(name)) return name;
    const std::string cs = name.substr(kOdbcPrefix.size());
    std::vector<std::pair<std::string, std::string>> parts;
    try {
        parts = connection_string_parts(cs, "the database");
    } catch (const Failure&) {
        return std::string(kOdbcPrefix) +
               "(a connection string that is not shown: it is malformed)";
    }
    bool secret = false;
    for (const auto& part : parts) secret = secret || secret_key(part.first);
    if (!secret) return name;
    std::string out(kOdbcPrefix);
    for (const auto& [key, value] : parts) {
        // While out holds just the prefix this is the first setting, which takes no semicolon
        // before it.
        out += (out.size() == kOdbcPrefix.size() ? "" : ";") + key + "=";
        if (secret_key(key))
            out += "***";
        else if (value.find_first_of(";{}") != std::string::npos || value != trimmed(value)) {
            // The value is braced again, with closing braces doubled, so that parsing the result
            // gives the same value: "a}b" is written "{a}}b}".
            out += '{';
            for (char c : value) out += c == '}' ? std::string("}}") : std::string(1, c);
            out += '}';
        } else
            out += value;
    }
    return out;
}

// Matches a part of the name in any letter case, so "Microsoft SQL Server" gives sqlserver.
// MariaDB shares the MySQL dialect, and an unknown name gives other instead of an error.
Dialect dialect_named(const std::string& dbms) {
    const std::string d = lower_ascii(dbms);
    if (d.find("postgres") != std::string::npos) return Dialect::postgresql;
    if (d.find("mysql") != std::string::npos || d.find("mariadb") != std::string::npos)
        return Dialect::mysql;
    if (d.find("sql server") != std::string::npos) return Dialect::sqlserver;
    if (d.find("sqlite") != std::string::npos) return Dialect::sqlite;
    return Dialect::other;
}

namespace {

// `message` of a failed connection, with the installed drivers named when it
// says the driver could not be loaded (or is not known).
std::string with_installed_drivers(const std::string& message) {
    // IM002 and IM003 are the ODBC SQLSTATEs for a data source or driver not found and for a
    // driver that could not be loaded. Any other message is returned unchanged, which
    // open_database relies on.
    const std::string m = lower_ascii(message);
    if (m.find("can't open lib") == std::string::npos && m.find("im002") == std::string::npos &&
        m.find("im003") == std::string::npos)
        return message;
    const std::vector<std::string> drivers = installed_odbc_drivers();
    std::string list;
    for (const std::string& d : drivers) list += (list.empty() ? "" : ", ") + ("{" + d + "}");
    return message + (drivers.empty()
                          ? std::string("; no ODBC driver is installed (odbcinst -q -d lists them)")
                          : "; the installed ODBC drivers are " + list);
}

}  // namespace

// For SQLite only the name is passed on; the password sources and the time zone reach open_odbc
// alone.
std::unique_ptr<Database> open_database(const DatabaseAccess& access, Purpose purpose) {
    if (is_odbc(access.name)) {
        try {
            return open_odbc(access, purpose);
        } catch (const Failure& f) {
            // A driver name that is not installed: say which ones are.
            const std::string message = with_installed_drivers(f.what());
            // Equal texts mean that nothing was added, and the bare throw passes on the original
            // exception. Otherwise a new Failure carries the longer message with the same code and
            // HRESULT.
            if (message == f.what()) throw;
            throw Failure(f.code(), message, f.hr());
        }
    }
    return open_sqlite(access.name, purpose);
}

// The connection is a temporary of this one expression, so it is closed once the table has been
// built.
Table read_table(const DatabaseAccess& access, const std::string& query, const std::string& hint) {
    return open_database(access, Purpose::read)->query(query, hint);
}

void read_rows(const DatabaseAccess& access, const std::string& query, const std::string& hint,
               const RowSink& sink) {
    // The sink runs while the connection is open; an exception it throws closes the connection on
    // its way out.
    open_database(access, Purpose::read)->read(query, hint, sink);
}

// The reader must refill its row before each call, because the cells are moved out of it here. The
// names are kept twice: as the database gave them, and made unique.
Table collect_rows(const std::function<void(const RowSink&)>& read) {
    Table t;
    read(RowSink{[&](const std::vector<std::string>& names) {
                     t.given = names;
                     t.columns = unique_column_names(names);
                 },
                 [&](std::vector<Cell>& row) { t.rows.push_back(std::move(row)); }});
    return t;
}

}  // namespace host
