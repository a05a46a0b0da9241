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

std::optional<std::string> key_text(const Cell& c) {
    if (c.type == Cell::Type::null) return std::nullopt;
    try {
        return cell_text(c);
    } catch (const automation::Error&) {
        return std::nullopt;
    }
}

Sha256 row_hash(const PushKind& kind, const std::vector<Cell>& row) {
    std::string fields;
    for (int col : kind.sent) add_field(fields, row[static_cast<std::size_t>(col)]);
    fields += '\n';
    return sha256(fields);
}

PushPlan plan_push(const PushKind& kind, const Table& t,
                   const std::map<std::string, std::string>* confirmed,
                   const std::vector<bool>* leave_out) {
    // The rows of each key side by side: the row numbers sorted by key, in
    // table order within a key. (No map of keys to their rows and fields: for
    // a big table those held several times the table itself.)
    const auto key_col = static_cast<std::size_t>(kind.key_column);
    std::vector<std::string> key_of(t.rows.size());
    std::vector<std::size_t> order;
    order.reserve(t.rows.size());
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        if (leave_out && (*leave_out)[r]) continue;
        key_of[r] = cell_text(t.rows[r][key_col]);
        order.push_back(r);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return key_of[a] < key_of[b]; });

    // Per key: the hash over every row of it and every column the upload
    // reads, as the text it sends; the key is sent again when that differs
    // from the hash the server confirmed.
    PushPlan plan;
    std::vector<bool> send(t.rows.size(), false);
    std::string fields;
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i;
        while (j < order.size() && key_of[order[j]] == key_of[order[i]]) ++j;
        fields.clear();
        for (std::size_t k = i; k < j; ++k) {
            for (int col : kind.sent)
                add_field(fields, t.rows[order[k]][static_cast<std::size_t>(col)]);
            fields += '\n';
        }
        std::string hash = sha256_hex(fields);
        const std::string& key = key_of[order[i]];
        const auto it = confirmed ? confirmed->find(key) : decltype(confirmed->end())();
        if (confirmed && it != confirmed->end() && it->second == hash) {
            plan.unchanged += j - i;
        } else {
            for (std::size_t k = i; k < j; ++k) send[order[k]] = true;
            // `last` holds the key's last row of the table until the rows are known.
            plan.keys.push_back({std::move(key_of[order[i]]), std::move(hash), order[j - 1]});
        }
        i = j;
    }
    for (std::size_t r = 0; r < t.rows.size(); ++r)
        if (send[r]) plan.rows.push_back(r);
    for (PushPlan::Key& k : plan.keys)
        k.last = static_cast<std::size_t>(
            std::lower_bound(plan.rows.begin(), plan.rows.end(), k.last) - plan.rows.begin());
    std::sort(plan.keys.begin(), plan.keys.end(),
              [](const PushPlan::Key& a, const PushPlan::Key& b) { return a.last < b.last; });
    return plan;
}

std::vector<std::string> keys_gone(const PushKind& kind, const Table& t,
                                   const std::map<std::string, std::string>& confirmed) {
    std::vector<std::string> present;
    if (confirmed.empty()) return {};
    present.reserve(t.rows.size());
    for (const auto& row : t.rows)
        if (const Cell& key = row[static_cast<std::size_t>(kind.key_column)];
            key.type != Cell::Type::null)
            present.push_back(cell_text(key));
    std::sort(present.begin(), present.end());
    std::vector<std::string> gone;
    for (const auto& [key, hash] : confirmed)
        if (!std::binary_search(present.begin(), present.end(), key)) gone.push_back(key);
    return gone;
}

}  // namespace host
