/*
 * Turns Records into CSV text and back. The writer quotes a field only where its bare text would
 * be misread; the reader walks the text once, and two lambdas sharing its state close each field
 * and row. The first row closed becomes the header, and later rows are measured against it.
 */
#include "data/csv.h"

#include "common/failure.h"

namespace host {

namespace fs = std::filesystem;

namespace {
// `force_quotes` serves the empty text, which has no character that asks for quotes and would read
// back as Null without them. A quote inside is doubled: a lone quote becomes four.
void csv_field(std::string& out, std::string_view text, bool force_quotes) {
    const bool quote = force_quotes || text.find_first_of(",\"\r\n") != std::string_view::npos;
    if (!quote) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}
}  // namespace

std::string to_csv(const Records& records) {
    std::string out;
    for (std::size_t i = 0; i < records.columns.size(); ++i) {
        if (i) out += ',';
        csv_field(out, records.columns[i], records.columns[i].empty());
    }
    out += "\r\n";
    for (const auto& row : records.rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i) out += ',';
            // Null writes nothing between its commas, so a row of one Null is an empty line.
            if (row[i]) csv_field(out, *row[i], row[i]->empty());
        }
        out += "\r\n";
    }
    return out;
}

Records parse_csv(std::string_view text, const fs::path& file) {
    Records out;
    std::vector<std::optional<std::string>> row;
    std::string field;
    bool quoted = false, in_quotes = false, row_open = false;
    std::size_t line = 1, row_line = 1;
    auto end_field = [&] {
        // Quotes make even an empty field a value; only an empty field without them is Null. A
        // line of a comma and two quotes thus gives Null, then the empty text.
        row.push_back(quoted || !field.empty() ? std::optional<std::string>(field) : std::nullopt);
        field.clear();
        quoted = false;
    };
    auto end_row = [&] {
        end_field();
        if (out.columns.empty() && out.rows.empty() && row_line == 1) {
            for (auto& v : row) out.columns.push_back(v.value_or(""));
        } else {
            if (row.size() != out.columns.size())
                throw run_error("cannot add the records to " + file.string() + ": line " +
                                std::to_string(row_line) + " has " + std::to_string(row.size()) +
                                " fields for the header's " + std::to_string(out.columns.size()));
            out.rows.push_back(std::move(row));
        }
        row.clear();
        row_open = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Any character opens a row, even a line feed, so an empty line is a row of one field,
        // Null. `row_line` stays at the record's first line while line feeds inside quotes raise
        // `line`.
        if (!row_open) {
            row_open = true;
            row_line = line;
        }
        if (in_quotes) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    in_quotes = false;
                }
            } else {
                if (c == '\n') ++line;
                field += c;
            }
            continue;
        }
        if (c == '"' && field.empty() && !quoted) {
            in_quotes = quoted = true;
        } else if (c == ',') {
            end_field();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;  // the LF ends the row
        } else if (c == '\n') {
            end_row();
            ++line;
        } else {
            field += c;
        }
    }
    if (in_quotes)
        throw run_error("cannot add the records to " + file.string() + ": a quote opened on line " +
                        std::to_string(row_line) + " is never closed");
    // Closes a last record that has no line end. After a final line feed no row is open, so no
    // extra one is added.
    if (row_open) end_row();
    return out;
}

std::size_t end_of_first_line(std::string_view text) {
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A doubled quote flips the flag twice and so leaves it as it was.
        if (text[i] == '"') quoted = !quoted;
        if (text[i] == '\n' && !quoted) return i;
    }
    return text.size();
}

}  // namespace host
