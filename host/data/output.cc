/*
 * Turns the destination a user names into an Output and routes the checks and the writing by its
 * type. to_file and to_table build the value, describe words it for messages, and arguments turns
 * it back into command-line options. Checks on files and tables go to their own helpers, while
 * standard output is handled here. A table can be checked through check_creatable, but
 * write_output refuses it.
 */
#include "data/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/failure.h"
#include "data/csv.h"
#include "data/file_output.h"
#include "data/table_writer.h"

namespace host {

namespace fs = std::filesystem;

Output Output::to_file(const fs::path& file, std::optional<Format> format) {
    Output o;
    if (file == "-") {
        o.type = Type::standard_output;
        o.format = format.value_or(Format::csv);
        return o;
    }
    // A folder is settled before the name is searched for a format, so one without a format gets
    // CSV instead of the usage error below.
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
    // A given format wins over the name: data.json with CSV asked for is written as CSV, and
    // arguments then spells out --format because the two disagree.
    o.format = format ? *format : *by_name;
    return o;
}

Output Output::to_table(std::string table, DatabaseAccess access, std::vector<std::string> key) {
    Output o;
    o.type = Type::table;
    o.table = std::move(table);
    o.database = access.name;
    o.access = std::move(access);
    o.key = std::move(key);
    return o;
}

std::string Output::describe() const {
    switch (type) {
        case Type::file:
            return folder && !file.string().ends_with('/') ? file.string() + "/" : file.string();
        case Type::standard_output:
            return "standard output";
        case Type::table:
            return "table " + table + " of " + shown_database(database.string());
    }
    return {};
}

std::string Output::arguments() const {
    auto shell = [](const std::string& s) {
        // An empty string passes the character search too, but unquoted it would vanish from the
        // command, so it falls through and becomes ''.
        if (s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                "-_./:=+,@") == std::string::npos &&
            !s.empty())
            return s;
        std::string out = "'";
        // Nothing can be escaped inside single quotes, so each one closes the string, adds an
        // escaped quote and reopens it: it's becomes 'it'\''s'.
        for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    // Every file absolute, so that the command can be pasted from any folder.
    auto absolute = [](const fs::path& p) {
        std::error_code ec;
        const fs::path a = fs::absolute(p, ec);
        // Normalising works on the text alone: from /home, out/../a.csv gives /home/a.csv even if
        // out does not exist. If the current folder cannot be read, the path stays as given.
        return (ec ? p : a.lexically_normal()).string();
    };
    switch (type) {
        case Type::file: {
            std::string out = absolute(file);
            if (folder && !out.ends_with('/')) out += '/';
            // A name whose format is unknown compares unequal to any format, so --format is added
            // for it as well.
            return "--out " + shell(out) +
                   (folder || format_for(file) != format
                        ? std::string(" --format ") + (format == Format::csv ? "csv" : "json")
                        : std::string());
        }
        case Type::standard_output:
            return std::string("--out - --format ") + (format == Format::csv ? "csv" : "json");
        case Type::table: {
            // An ODBC connection string is not a path, and making it absolute would put the
            // current folder in front of it.
            std::string a = "--into " + shell(table) + " --database " +
                            shell(is_odbc(access.name) ? shown_database(database.string())
                                                       : absolute(database));
            if (access.password_file)
                a += " --database-password-file " + shell(absolute(*access.password_file));
            if (!key.empty()) {
                std::string k;
                for (const auto& c : key) k += (k.empty() ? "" : ",") + c;
                a += " --key " + shell(k);
            }
            return a;
        }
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
        case Output::Type::table:
            check_table_target(o);
            return;
    }
}

std::optional<std::string> exposed_output(const Output& o) {
    if (o.type != Output::Type::file) return std::nullopt;
    return exposed_file_folder(o);
}

void write_output(const Output& o, const Records& records, std::ostream& standard_output,
                  const DeliveryLabel& delivery) {
    // Built only when called, so the file branch does not format the records here for nothing.
    const auto text = [&] { return o.format == Format::csv ? to_csv(records) : to_json(records); };
    switch (o.type) {
        case Output::Type::file:
            write_file_output(o, records, delivery);
            return;
        case Output::Type::standard_output:
            standard_output << text() << std::flush;
            // The flush comes before this test, so a failure that shows only when buffered text is
            // written out is still caught.
            if (!standard_output) throw run_error("cannot write to standard output");
            return;
        case Output::Type::table:
            throw run_error("a table is written with its delivery (write_table)");
    }
}

}  // namespace host
