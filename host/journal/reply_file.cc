#include "journal/reply_file.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace host {

ReplyOutline outline_reply_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    const std::string body = s.str();

    struct Walk {
        ReplyOutline out;
        int in_error = 0;  // depth inside the first ERROR element
        bool error_done = false;
    } walk;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) return {};
    XML_SetUserData(parser, &walk);
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char* name, const XML_Char**) {
            auto* w = static_cast<Walk*>(data);
            if (std::strcmp(name, "COUNT") == 0) w->out.has_count = true;
            if (w->in_error > 0)
                ++w->in_error;
            else if (!w->error_done && std::strcmp(name, "ERROR") == 0)
                w->in_error = 1;
        },
        [](void* data, const XML_Char*) {
            auto* w = static_cast<Walk*>(data);
            if (w->in_error > 0 && --w->in_error == 0) w->error_done = true;
        });
    XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int len) {
        auto* w = static_cast<Walk*>(data);
        if (w->in_error == 0) return;
        const std::size_t room = ReplyOutline::kErrorBytes - w->out.error.size();
        w->out.error.append(text, std::min(room, static_cast<std::size_t>(len)));
    });
    walk.out.well_formed =
        XML_Parse(parser, body.data(), static_cast<int>(body.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return walk.out;
}

RepeatedNames repeated_names(const std::filesystem::path& file, const std::string& record) {
    struct Walk {
        const std::string& record;
        RepeatedNames out;
        int depth = 0, record_depth = -1;  // the open record's depth; -1: none
        std::map<std::string, std::size_t> seen;
        std::vector<std::string> order;  // names in the order first seen
    } walk{record, {}, 0, -1, {}, {}};
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) return {};
    XML_SetUserData(parser, &walk);
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char* name, const XML_Char**) {
            auto* w = static_cast<Walk*>(data);
            ++w->depth;
            if (w->record_depth < 0 && w->record == name) {
                w->record_depth = w->depth;
                ++w->out.records;
                w->seen.clear();
                w->order.clear();
            } else if (w->record_depth >= 0 && w->depth == w->record_depth + 1) {
                if (w->seen[name]++ == 0) w->order.emplace_back(name);
            }
        },
        [](void* data, const XML_Char*) {
            auto* w = static_cast<Walk*>(data);
            if (w->depth == w->record_depth) {
                for (const std::string& n : w->order)
                    if (w->seen[n] > 1) w->out.repeats.push_back({w->out.records, n, w->seen[n]});
                w->record_depth = -1;
            }
            --w->depth;
        });
    char buffer[65536];
    bool good = true;
    while (good && in) {
        in.read(buffer, sizeof buffer);
        const auto n = static_cast<int>(in.gcount());
        good = XML_Parse(parser, buffer, n, in.eof() ? 1 : 0) == XML_STATUS_OK;
        if (in.eof()) break;
    }
    XML_ParserFree(parser);
    return good ? walk.out : RepeatedNames{};
}

}  // namespace host
