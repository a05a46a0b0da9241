/*
 * Finds the rows of a push that cannot be uploaded and puts them into words. check_rows drives a
 * RowChecker in a fixed order: check for each row, then shared_keys across all rows, then finish,
 * which moves the findings out into a RowCheck. Both checking steps report through problem(),
 * which gathers everything about one row in one BadRow. The message and the CSV list are then made
 * from that RowCheck. Rows count from 0 inside and from 1 in text.
 */
#include "session/bad_rows.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <unordered_map>

#include "automation/error.h"
#include "automation/text.h"
#include "common/failure.h"
#include "common/private_files.h"
#include "data/csv.h"
#include "data/records.h"
#include "session/push_plan.h"

namespace host {

namespace fs = std::filesystem;

namespace {

// The first character XML 1.0 cannot carry, as "U+0001"; empty when there is none.
std::string forbidden_character(const std::string& utf8) {
    for (char16_t c : automation::from_utf8(utf8)) {
        // Tab, line feed and carriage return are the control characters XML 1.0 allows below 0x20.
        // 0x7F to 0x9F pass as well, since the standard permits them.
        const bool control = c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D;
        if (control || c == 0xFFFE || c == 0xFFFF) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
            return buf;
        }
    }
    return {};
}

// A plain ASCII comparison: the locale has no say, and a byte above 0x7F, negative where char is
// signed, is simply no digit.
bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads digits at `i`; how many.
std::size_t digits(std::string_view s, std::size_t& i) {
    // Leaves `i` on the first character that is no digit. A count of 0 is no error here; each
    // caller decides which widths it takes.
    const std::size_t from = i;
    while (i < s.size() && digit(s[i])) ++i;
    return i - from;
}

// [+-] digits [. digits] [e [+-] digits], with at least one digit before the exponent.
bool numeric_text(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t n = digits(s, i);
    if (i < s.size() && s[i] == '.') {
        ++i;
        n += digits(s, i);
    }
    // The digits on both sides of the point are counted together, so "5." and ".5" pass while "."
    // and "+" do not.
    if (n == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        // An exponent mark needs a digit after it: "2.5E-3" passes, "1e" and "1e+" do not.
        if (digits(s, i) == 0) return false;
    }
    // Anything left over, a unit or a trailing blank, makes the text no number: "12kg" stops at
    // the k.
    return i == s.size();
}

// The time of day that may follow a date: HH:MM[:SS[.fraction]] [AM|PM] [Z|+HH[:MM]].
bool time_text(std::string_view s) {
    std::size_t i = 0;
    const std::size_t h = digits(s, i);
    if (h < 1 || h > 2 || i >= s.size() || s[i] != ':') return false;
    ++i;
    if (digits(s, i) != 2) return false;
    if (i < s.size() && s[i] == ':') {
        ++i;
        if (digits(s, i) != 2) return false;
        if (i < s.size() && s[i] == '.') {
            ++i;
            if (digits(s, i) == 0) return false;
        }
    }
    // One blank may stand before AM/PM, as in "2:05 PM", or before the zone.
    if (i < s.size() && s[i] == ' ') ++i;
    if (i + 1 < s.size() && (s[i] == 'A' || s[i] == 'P' || s[i] == 'a' || s[i] == 'p') &&
        (s[i + 1] == 'M' || s[i + 1] == 'm'))
        i += 2;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        ++i;
        // At least two digits, not exactly two, so that an offset without a colon, +0100, passes
        // as a single run; +01:00 goes on through the branch below.
        if (digits(s, i) < 2) return false;
        if (i < s.size() && s[i] == ':') {
            ++i;
            if (digits(s, i) != 2) return false;
        }
    }
    return i == s.size();
}

// Leaves the calendar to date_value, which yields nothing for a day that does not exist, such as
// 2024-02-30.
bool valid_day(int year, int month, int day) {
    return date_value(year, month, day, 0, 0, 0).has_value();
}

// A calendar date, the year first (2024-03-01, 2024/03/01, 2024.03.01) or last
// (01.03.2024, 03/01/2024, 1-3-2024: day and month in either order), then
// perhaps a time of day after a blank or a T.
bool date_text(std::string_view s) {
    std::size_t i = 0;
    int part[3] = {0, 0, 0};
    std::size_t width[3] = {0, 0, 0};
    char separator = 0;
    for (int p = 0; p < 3; ++p) {
        const std::size_t from = i;
        width[p] = digits(s, i);
        // The limits also protect std::stoi below, which throws on an empty string or an overflow.
        // A run such as "20240301" ends here with a width of 8.
        if (width[p] == 0 || width[p] > 4) return false;
        part[p] = std::stoi(std::string(s.substr(from, width[p])));
        if (p == 2) break;
        if (i >= s.size() || (s[i] != '-' && s[i] != '/' && s[i] != '.')) return false;
        // The separator is 0 until the first one is read; after that the second must match it, so
        // "2024-03/01" is refused.
        if (separator && s[i] != separator) return false;
        separator = s[i++];
    }
    bool day = false;
    // Four digits mark the year, at the front or at the end. With neither, as in "24-03-01", the
    // order would be a guess and the text is refused.
    if (width[0] == 4 && width[1] <= 2 && width[2] <= 2) {
        day = valid_day(part[0], part[1], part[2]);
    } else if (width[2] == 4 && width[0] <= 2 && width[1] <= 2) {
        // Day first, then month first: 03/31/2024 fails as month 31 and passes as 31 March.
        day = valid_day(part[2], part[1], part[0]) || valid_day(part[2], part[0], part[1]);
    }
    if (!day) return false;
    if (i == s.size()) return true;
    if (s[i] != ' ' && s[i] != 'T') return false;
    return time_text(s.substr(i + 1));
}

// Why the value cannot be of `kind`; empty when it can.
std::string wrong_kind(const Cell& c, ValueKind kind) {
    using T = Cell::Type;
    // A text field takes a value of any type. A Null is reported by check() in its own way, so it
    // is no wrong kind here.
    if (kind == ValueKind::text || c.type == T::null) return {};
    bool ok = false;
    switch (c.type) {
        case T::integer:
        case T::decimal:
            ok = kind != ValueKind::date;
            break;
        case T::real:
            ok = kind != ValueKind::date && std::isfinite(c.real);
            break;
        case T::text:
            // Amounts are stricter than numbers: "1e3" is a number by numeric_text, but
            // decimal_from_text does not take it as an exact amount.
            ok = kind == ValueKind::number   ? numeric_text(c.text)
                 : kind == ValueKind::amount ? decimal_from_text(c.text).has_value()
                                             : date_text(c.text);
            break;
        case T::date:
            ok = kind == ValueKind::date;
            break;
        case T::boolean:
        case T::null:
        case T::refused:  // said in its own words before the kind is asked
            break;
    }
    if (ok) return {};
    // Must come before the cell_text call below, as an infinite real has no text and would throw
    // there.
    if (c.type == T::real && !std::isfinite(c.real))
        return std::string(std::isnan(c.real) ? "NaN"
                           : c.real > 0       ? "Infinity"
                                              : "-Infinity") +
               " is not " + std::string(value_kind_name(kind));
    const char* what = c.type == T::date      ? "the date "
                       : c.type == T::boolean ? "the truth value "
                       : c.type == T::text    ? ""
                                              : "the number ";
    return what + shown_value(cell_text(c)) + " is not " + std::string(value_kind_name(kind));
}

bool is_nullable(const PushKind& kind, std::size_t column) {
    return std::find(kind.nullable.begin(), kind.nullable.end(), static_cast<int>(column)) !=
           kind.nullable.end();
}

// Positions outside this list are skipped by check() altogether, so even a Null there is no
// problem.
bool is_sent(const PushKind& kind, std::size_t column) {
    return std::find(kind.sent.begin(), kind.sent.end(), static_cast<int>(column)) !=
           kind.sent.end();
}

std::string row_name(const PushKind& kind, const std::vector<std::string>& columns,
                     const BadRow& bad) {
    std::string out = std::string(kind.name) + ", row " + std::to_string(bad.row + 1);
    // A row without a key is named by its number alone: "stock, row 5" against "stock, row 2
    // (icode 'A2')".
    if (bad.key)
        out += " (" + columns[static_cast<std::size_t>(kind.key_column)] + " '" + *bad.key + "')";
    return out;
}

}  // namespace

std::string shown_value(const std::string& text) { return "'" + escaped_text(text, 40) + "'"; }

std::string escaped_text(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Counts characters, not bytes, and tests before reading the next one: a text of exactly
        // `limit` characters stays whole, and one more brings the dots.
        if (n++ == limit) {
            out += "...";
            break;
        }
        const automation::Utf8Sequence seq =
            automation::read_utf8(text.data() + i, text.size() - i);
        i += seq.length;
        const char32_t c = seq.value;
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
            char buf[8];
            std::snprintf(buf, sizeof buf, c < 0x80 ? "\\x%02X" : "\\u%04X",
                          static_cast<unsigned>(c));
            out += buf;
        } else {
            automation::put_utf8(out, c);
        }
    }
    return out;
}

// The kind is kept by reference and must outlive the checker. The column names are indexed by
// position, so there must be one for each position checked.
RowChecker::RowChecker(const PushKind& kind, std::vector<std::string> columns)
    : kind_(kind), columns_(std::move(columns)) {}

void RowChecker::problem(std::size_t r, const std::optional<std::string>& key, std::string column,
                         std::string what, bool null) {
    auto it = bad_at_.find(r);
    if (it == bad_at_.end()) {
        BadRow b;
        b.row = r;
        b.key = key;
        // The map holds an index rather than a pointer, since bad_ may move its elements as it
        // grows. It is taken before the push_back, when the size is still the index of the new
        // element.
        it = bad_at_.emplace(r, bad_.size()).first;
        bad_.push_back(std::move(b));
    }
    bad_[it->second].problems.push_back({std::move(column), std::move(what), null});
    any_null_ = any_null_ || null;
}

bool RowChecker::check(std::size_t r, const std::vector<Cell>& row) {
    const auto key_col = static_cast<std::size_t>(kind_.key_column);
    std::optional<std::string> key;
    if (row.size() > key_col) key = key_text(row[key_col]);
    // The result is true just when this call turns the row bad, so a row that already had a
    // problem is not reported as newly bad.
    const bool was_bad = bad_at_.count(r) > 0;
    // Gathered over the whole row, so that several Nulls make one problem, "(Null in: qty, tax)",
    // instead of one each.
    std::string nulls;
    // Stops at the shorter of the two, so a row with too few cells is checked as far as it goes.
    // The tests below run from the most specific to the last resort, and the first that fails ends
    // the column: one problem at most for each.
    for (std::size_t col = 0; col < kind_.named.size() && col < row.size(); ++col) {
        if (!is_sent(kind_, col)) continue;
        const Cell& c = row[col];
        if (c.type == Cell::Type::null) {
            if (!is_nullable(kind_, col)) nulls += (nulls.empty() ? "" : ", ") + columns_[col];
            continue;
        }
        if (c.type == Cell::Type::refused) {  // NaN, infinity, a date out of range: its own words
            problem(r, key, columns_[col], c.text);
            continue;
        }
        // Asked before the kind, because a text field accepts any text there and a forbidden
        // character would slip through.
        if (c.type == Cell::Type::text)
            if (const std::string bad = forbidden_character(c.text); !bad.empty()) {
                problem(r, key, columns_[col],
                        "the value holds " + bad +
                            ", a character XML 1.0 cannot carry (select the column without it, "
                            "e.g. with replace())");
                continue;
            }
        if (std::string why = wrong_kind(c, kind_.named[col].kind); !why.empty()) {
            problem(r, key, columns_[col],
                    why + " (" + std::string(kind_.named[col].sent_as) + " takes " +
                        std::string(value_kind_name(kind_.named[col].kind)) + ")");
            continue;
        }
        // Called for its exception alone. A text field takes any type, so an infinite real gets
        // past wrong_kind; caught here it becomes a problem of this row, where otherwise the error
        // would end the whole check.
        if (c.type != Cell::Type::text) try {
                (void)cell_text(c);
            } catch (const automation::Error& e) {
                problem(r, key, columns_[col],
                        std::string("the value has no text to send (") + e.what() + ")");
            }
    }
    if (!nulls.empty()) problem(r, key, {}, "(Null in: " + nulls + ")", true);
    return !was_bad && bad_at_.count(r) > 0;
}

void RowChecker::shared_keys(std::size_t rows,
                             const std::function<const std::string*(std::size_t)>& key_of) {
    // Row numbers are sorted, not rows. Rows without a key are left out, so two Null keys do not
    // count as shared.
    std::vector<std::size_t> order;
    for (std::size_t r = 0; r < rows; ++r)
        if (key_of(r)) order.push_back(r);
    // Stable, so rows with equal keys stay in row order and the first of each run is the lowest
    // row. key_of is called again and again and must give the same key each time.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return *key_of(a) < *key_of(b); });
    const std::string key_name = columns_[static_cast<std::size_t>(kind_.key_column)];
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i + 1;
        const std::string& key = *key_of(order[i]);
        while (j < order.size() && *key_of(order[j]) == key) ++j;
        const std::size_t first = order[i];
        const std::string name = key_name + " " + shown_value(key);
        // Each later row is paired with the first, not with every other. If rows 1, 3 and 5 share
        // a key, row 1 gets two problems and rows 3 and 5 one each, naming row 1.
        for (std::size_t k = i + 1; k < j; ++k) {
            const std::size_t r = order[k];
            problem(first, key, {},
                    "its key " + name + " is also the key of row " + std::to_string(r + 1) +
                        " (the server would keep only the last)");
            problem(r, key, {},
                    "its key " + name + " is also the key of row " + std::to_string(first + 1) +
                        " (the server would keep only the last)");
        }
        i = j;
    }
}

RowCheck RowChecker::finish(std::size_t rows) {
    RowCheck check;
    check.bad = std::move(bad_);
    // shared_keys may add rows in key order, after the others, so row order has to be restored.
    // Each row appears once, so ties cannot occur.
    std::sort(check.bad.begin(), check.bad.end(),
              [](const BadRow& a, const BadRow& b) { return a.row < b.row; });
    // `rows` must be greater than every row number given to the checker, as the marks below are
    // set without a bounds check.
    check.is_bad.assign(rows, false);
    for (const BadRow& b : check.bad) check.is_bad[b.row] = true;
    check.any_null = any_null_;
    bad_.clear();
    bad_at_.clear();
    return check;
}

RowCheck check_rows(const PushKind& kind, const Table& t) {
    RowChecker checker(kind, t.columns);
    // Sized once and not resized, so the pointers into it handed to shared_keys stay valid. A row
    // too short to have a key keeps an empty entry.
    std::vector<std::optional<std::string>> keys(t.rows.size());
    const auto key_col = static_cast<std::size_t>(kind.key_column);
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        checker.check(r, t.rows[r]);
        if (t.rows[r].size() > key_col) keys[r] = key_text(t.rows[r][key_col]);
    }
    checker.shared_keys(t.rows.size(),
                        [&](std::size_t r) { return keys[r] ? &*keys[r] : nullptr; });
    return checker.finish(t.rows.size());
}

std::vector<std::string> problem_lines(const PushKind& kind,
                                       const std::vector<std::string>& columns, const BadRow& bad) {
    std::vector<std::string> lines;
    for (const auto& p : bad.problems)
        lines.push_back(
            row_name(kind, columns, bad) +
            (p.null ? " " + p.what + ": Invalid use of Null"
                    : (p.column.empty() ? "" : ", column '" + p.column + "'") + ": " + p.what));
    return lines;
}

std::string bad_rows_message(const PushKind& kind, const std::vector<std::string>& columns,
                             const RowCheck& check, const std::optional<fs::path>& file,
                             std::size_t shown) {
    const std::size_t n = check.bad.size(), rows = check.is_bad.size();
    std::string out = std::string(kind.name) + ": " + std::to_string(n) + " of " +
                      std::to_string(rows) + (rows == 1 ? " row" : " rows") +
                      " cannot be sent as they are; nothing was sent";
    // Whichever remark comes first opens the bracket: "(the first 20 below; all of them in ...)"
    // with both, "(all of them in ...)" with the file alone.
    if (n > shown) out += " (the first " + std::to_string(shown) + " below";
    if (file) out += std::string(n > shown ? "; " : " (") + "all of them in " + file->string();
    if (n > shown || file) out += ")";
    out += ":";
    if (check.any_null) out += " (a query may COALESCE a column that can be Null)";
    // `shown` limits rows, not lines: a row with two problems prints both.
    for (std::size_t i = 0; i < n && i < shown; ++i)
        for (const std::string& line : problem_lines(kind, columns, check.bad[i]))
            out += "\n  " + line;
    return out;
}

fs::path bad_rows_file(const fs::path& journal, const PushKind& kind) {
    // stem() drops the last extension, so M100-ACME-ab12.journal and the kind stock give
    // M100-ACME-ab12.stock.bad-rows.csv, one list for each kind.
    return journal.parent_path() /
           (journal.stem().string() + "." + std::string(kind.name) + ".bad-rows.csv");
}

void write_bad_rows(const fs::path& file, const RowCheck& check) {
    std::error_code ec;
    if (check.bad.empty()) {
        fs::remove(file, ec);
        return;
    }
    Records list;
    list.columns = {"row", "key", "column", "problem"};
    // One record for each problem, so a row with two of them appears twice under the same number.
    for (const BadRow& b : check.bad)
        for (const auto& p : b.problems)
            list.rows.push_back({std::to_string(b.row + 1), b.key, p.column,
                                 p.null ? "Invalid use of Null " + p.what : p.what});
    make_private_folder(file.parent_path());
    // In the same folder as the target, so that the rename stays within one file system and puts
    // the finished list in place in one step.
    const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".new");
    // Made before anything is written, so the rows' contents go into a file that is already
    // private; opening it with trunc keeps its permissions.
    make_private_file(temporary);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << to_csv(list);
        // Flushed before the test, or a write error still waiting in the buffer would go unseen.
        // The block then closes the stream ahead of the rename.
        out.flush();
        if (!out) throw run_error("cannot write the list of bad rows to " + temporary.string());
    }
    fs::rename(temporary, file, ec);
    if (ec)
        throw run_error("cannot write the list of bad rows to " + file.string() + ": " +
                        ec.message());
}

}  // namespace host
