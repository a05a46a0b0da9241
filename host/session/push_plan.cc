#include "session/push_plan.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "automation/convert.h"
#include "automation/error.h"
#include "automation/raii.h"
#include "automation/text.h"
#include "common/failure.h"
#include "journal/digest.h"

namespace host {

namespace {

constexpr HRESULT kInvalidUseOfNull =
    automation::hresult_from_error_number(automation::errors::kInvalidUseOfNull);

// The first character XML 1.0 cannot carry, as "U+0001"; empty when there is none.
std::string forbidden_character(const std::string& utf8) {
    // The text is tested as UTF-16 units. A character above U+FFFF arrives as two surrogates, and
    // neither half falls in the refused ranges.
    for (char16_t c : automation::from_utf8(utf8)) {
        const bool control = c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D;
        if (control || c == 0xFFFE || c == 0xFFFF) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
            return buf;
        }
    }
    return {};
}

bool is_nullable(const PushKind& kind, int column) {
    return std::find(kind.nullable.begin(), kind.nullable.end(), column) != kind.nullable.end();
}

// Rows are counted from 1 for the reader, as in "row 3 (custid 'C7')". A Null key leaves only the
// row number.
std::string row_name(const PushKind& kind, const Table& t, std::size_t row) {
    std::string out = "row " + std::to_string(row + 1);
    const Cell& key = t.rows[row][static_cast<std::size_t>(kind.key_column)];
    if (key.type != Cell::Type::null)
        out += " (" + t.columns[static_cast<std::size_t>(kind.key_column)] + " '" + cell_text(key) +
               "')";
    return out;
}

void add_field(std::string& out, const Cell& c) {
    // Length-prefixed, so that no two different rows give the same bytes.
    const std::string text = c.type == Cell::Type::null ? std::string() : cell_text(c);
    // The fields "ab", "c" give "T2:abT1:c", while "a", "bc" give "T1:aT2:bc". Null gives "N0:"
    // and empty text "T0:", so a change between those two changes the hash even where both are
    // sent as empty text.
    out += c.type == Cell::Type::null ? 'N' : 'T';
    out += std::to_string(text.size());
    out += ':';
    out += text;
}

}  // namespace

std::string cell_text(const Cell& c) {
    if (c.type == Cell::Type::text) return c.text;  // sent unchanged
    if (c.type == Cell::Type::null) return {};
    return automation::to_utf8(automation::column_text(value_of(c).get()));
}

void check_sendable(const PushKind& kind, const Table& t) {
    if (static_cast<int>(t.columns.size()) < kind.columns)
        throw run_error(std::string(kind.name) + " needs " + std::to_string(kind.columns) +
                        " columns (they are read by position); the query gives " +
                        std::to_string(t.columns.size()));
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        std::string nulls;
        for (int col : kind.sent) {
            const Cell& c = t.rows[r][static_cast<std::size_t>(col)];
            const std::string& name = t.columns[static_cast<std::size_t>(col)];
            if (c.type == Cell::Type::null) {
                if (!is_nullable(kind, col)) nulls += (nulls.empty() ? "" : ", ") + name;
                continue;
            }
            if (c.type == Cell::Type::refused)
                throw run_error(std::string(kind.name) + ", " + row_name(kind, t, r) +
                                ", column '" + name + "' " + c.text + "; nothing was sent");
            if (c.type != Cell::Type::text) continue;
            if (const std::string bad = forbidden_character(c.text); !bad.empty())
                throw run_error(std::string(kind.name) + ", " + row_name(kind, t, r) +
                                ", column '" + name + "': the value holds " + bad +
                                ", a character XML 1.0 cannot carry; nothing was sent (select "
                                "the column without it, e.g. with replace())");
        }
        if (!nulls.empty())
            throw run_error(std::string(kind.method) + ": Invalid use of Null in " +
                                row_name(kind, t, r) + " (Null in: " + nulls +
                                "); nothing was sent (the query may COALESCE such columns)",
                            kInvalidUseOfNull);
    }
}

PushPlan plan_push(const PushKind& kind, const Table& t,
                   const std::map<std::string, std::string>* confirmed) {
    // Per key: the rows in table order, and their fields run together.
    struct Group {
        std::vector<std::size_t> rows;
        std::string fields;
    };
    // Rows sharing a key form one record: if one of them changes, the hash changes and all of them
    // are sent again. Their order counts too, as the fields are joined in table order.
    std::map<std::string, Group> groups;
    std::vector<std::string> key_of(t.rows.size());
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        // A Null key would fall in with empty text, but check_sendable() refuses it: the key
        // column of every kind is sent and not nullable.
        key_of[r] = cell_text(t.rows[r][static_cast<std::size_t>(kind.key_column)]);
        Group& g = groups[key_of[r]];
        g.rows.push_back(r);
        for (int col : kind.sent) add_field(g.fields, t.rows[r][static_cast<std::size_t>(col)]);
        g.fields += '\n';
    }
    std::map<std::string, std::string> hash_of;
    for (auto& [key, g] : groups) hash_of[key] = sha256_hex(g.fields);

    PushPlan plan;
    std::map<std::string, std::size_t> last;
    // A second pass is needed because a key's hash is known only after its last row has been read.
    // For keys A, B, A with B confirmed, rows becomes {0, 2}, unchanged is 1 and A's last is 1, a
    // position in plan.rows and not in the table.
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        const std::string& key = key_of[r];
        if (confirmed) {
            const auto it = confirmed->find(key);
            if (it != confirmed->end() && it->second == hash_of[key]) {
                ++plan.unchanged;
                continue;
            }
        }
        last[key] = plan.rows.size();
        plan.rows.push_back(r);
    }
    for (const auto& [key, at] : last) plan.keys.push_back({key, hash_of[key], at});
    // The map yields keys in text order; sorting by last puts first the keys whose rows are
    // complete earliest in the send. No two keys share a position, so the order is definite.
    std::sort(plan.keys.begin(), plan.keys.end(),
              [](const PushPlan::Key& a, const PushPlan::Key& b) { return a.last < b.last; });
    return plan;
}

}  // namespace host
