// What a saved reply document holds, read with expat (no DTD is loaded): the
// host looks at the library's copy of the last orders reply to tell a reply
// without orders from an error reply or one that is not XML.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace host {

struct ReplyOutline {
    bool well_formed = false;  // false also for an empty or missing file
    bool has_count = false;    // a COUNT element anywhere
    std::string error;         // the text of the first ERROR element (shortened, one line)
};

ReplyOutline outline_reply_file(const std::filesystem::path& file);

// The value names each record element (`record`, "ORDER") of a reply's
// document holds more than once: the recordset keeps only the last value of each.
struct RepeatedNames {
    std::size_t records = 0;  // the record elements in the file
    struct Repeat {
        std::size_t record = 0;  // 1-based
        std::string name;
        std::size_t times = 0;
    };
    std::vector<Repeat> repeats;  // in record order
};
RepeatedNames repeated_names(const std::filesystem::path& file, const std::string& record);

}  // namespace host
