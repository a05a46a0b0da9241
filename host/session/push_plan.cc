#include "session/push_plan.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>

#include "automation/convert.h"
#include "automation/error.h"
#include "automation/raii.h"
#include "automation/text.h"
#include "common/failure.h"
#include "journal/digest.h"
#include "session/bad_rows.h"

namespace host {

namespace {

constexpr HRESULT kInvalidUseOfNull =
    automation::hresult_from_error_number(automation::errors::kInvalidUseOfNull);

void add_field(std::string& out, const Cell& c) {
    // Length-prefixed, so that no two different rows give the same bytes.
    const std::string text = c.type == Cell::Type::null ? std::string() : cell_text(c);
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
    const RowCheck check = check_rows(kind, t);
    if (!check.bad.empty())
        throw run_error(bad_rows_message(kind, t, check, std::nullopt),
                        check.any_null ? std::optional<HRESULT>(kInvalidUseOfNull)
                                       : std::nullopt);
}

PushPlan plan_push(const PushKind& kind, const Table& t,
                   const std::map<std::string, std::string>* confirmed,
                   const std::vector<bool>* leave_out) {
    auto left_out = [&](std::size_t r) { return leave_out && (*leave_out)[r]; };
    // Per key: the rows in table order, and their fields run together.
    struct Group {
        std::vector<std::size_t> rows;
        std::string fields;
    };
    std::map<std::string, Group> groups;
    std::vector<std::string> key_of(t.rows.size());
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        if (left_out(r)) continue;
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
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        if (left_out(r)) continue;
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
    std::sort(plan.keys.begin(), plan.keys.end(),
              [](const PushPlan::Key& a, const PushPlan::Key& b) { return a.last < b.last; });
    return plan;
}

std::vector<std::string> keys_gone(const PushKind& kind, const Table& t,
                                   const std::map<std::string, std::string>& confirmed) {
    std::set<std::string> present;
    for (const auto& row : t.rows)
        if (const Cell& key = row[static_cast<std::size_t>(kind.key_column)];
            key.type != Cell::Type::null)
            present.insert(cell_text(key));
    std::vector<std::string> gone;
    for (const auto& [key, hash] : confirmed)
        if (!present.count(key)) gone.push_back(key);
    return gone;
}

}  // namespace host
