#include "journal/reply_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "common/xml_walk.h"

namespace host {

ReplyOutline outline_reply_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    struct Walk {
        ReplyOutline out;
        int in_error = 0;  // depth inside the first ERROR element
        bool error_done = false;

        void open(const char* name) {
            if (std::strcmp(name, "COUNT") == 0) out.has_count = true;
            if (in_error > 0)
                ++in_error;
            else if (!error_done && std::strcmp(name, "ERROR") == 0)
                in_error = 1;
        }
        void close() {
            if (in_error > 0 && --in_error == 0) error_done = true;
        }
        void text(const char* s, int len) {
            if (in_error == 0) return;
            const std::size_t room = ReplyOutline::kErrorBytes - out.error.size();
            out.error.append(s, std::min(room, static_cast<std::size_t>(len)));
        }
    } walk;
    walk.out.well_formed = walk_xml(in, walk);
    return walk.out;
}

RepeatedNames repeated_names(const std::filesystem::path& file, const std::string& record) {
    struct Walk {
        const std::string& record;
        RepeatedNames out;
        int depth = 0, record_depth = -1;  // the open record's depth; -1: none
        std::map<std::string, std::size_t> seen;
        std::vector<std::string> order;  // names in the order first seen

        void open(const char* name) {
            ++depth;
            if (record_depth < 0 && record == name) {
                record_depth = depth;
                ++out.records;
                seen.clear();
                order.clear();
            } else if (record_depth >= 0 && depth == record_depth + 1) {
                if (seen[name]++ == 0) order.emplace_back(name);
            }
        }
        void close() {
            if (depth == record_depth) {
                for (const std::string& n : order)
                    if (seen[n] > 1) out.repeats.push_back({out.records, n, seen[n]});
                record_depth = -1;
            }
            --depth;
        }
    } walk{record, {}, 0, -1, {}, {}};
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    return walk_xml(in, walk) ? walk.out : RepeatedNames{};
}

}  // namespace host
