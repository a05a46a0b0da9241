#include "session/push_input.h"

#include "session/push_plan.h"

namespace host {

PreparedPush prepare_push(const PushKind& kind, Table query_result, bool by_position) {
    PreparedPush p;
    p.query_columns = query_result.given.empty() ? query_result.columns : query_result.given;
    p.map = map_columns(kind, p.query_columns, by_position);
    p.table = arrange(kind, p.map, std::move(query_result));
    p.check = check_rows(kind, p.table);
    return p;
}

std::vector<std::string> sample_rows(const PushKind& kind, const PreparedPush& p, std::size_t n) {
    std::vector<std::string> out;
    auto text = [](const Cell& c) { return c.type == Cell::Type::null ? "" : cell_text(c); };
    for (std::size_t r = 0; r < p.table.rows.size() && out.size() < n; ++r) {
        if (p.check.is_bad[r]) continue;
        const auto& row = p.table.rows[r];
        std::string line;
        for (const PushField& f : kind.fields) {
            std::string value = text(row[static_cast<std::size_t>(f.column)]);
            if (f.joined >= 0) value += " " + text(row[static_cast<std::size_t>(f.joined)]);
            line += (line.empty() ? "" : " ") + std::string(f.element) + "=" + shown_value(value);
        }
        out.push_back(std::move(line));
    }
    return out;
}

nlohmann::ordered_json bad_rows_json(const PushKind&, const PreparedPush& p) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const BadRow& b : p.check.bad)
        for (const auto& problem : b.problems)
            list.push_back({{"row", b.row + 1},
                            {"key", b.key ? nlohmann::ordered_json(*b.key) : nullptr},
                            {"column", problem.column.empty() ? nlohmann::ordered_json(nullptr)
                                                              : nlohmann::ordered_json(problem.column)},
                            {"problem", problem.null ? "Invalid use of Null " + problem.what
                                                     : problem.what}});
    return list;
}

nlohmann::ordered_json mapping_json(const PushKind& kind, const PreparedPush& p) {
    nlohmann::ordered_json columns = nlohmann::ordered_json::object();
    for (std::size_t k = 0; k < kind.named.size(); ++k)
        if (p.map.source[k] && !kind.named[k].sent_as.empty())
            columns[p.query_columns[*p.map.source[k]]] = kind.named[k].sent_as;
    return {{"columns", columns}, {"not_sent", p.map.not_sent}, {"by_position", p.map.by_position}};
}

}  // namespace host
