// What a saved reply document holds, read with expat (no DTD is loaded): the
// host looks at the bytes of the last reply to tell a reply without orders
// from an error reply or one that is not XML, and to quote why an upload was
// refused.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace host {

struct ReplyOutline {
    bool well_formed = false;  // false also for an empty or missing file
    bool has_count = false;    // a COUNT element anywhere
    // The text of the first ERROR element as it came, its first kErrorBytes bytes (enough
    // for the 200 characters a message quotes): quote it with escaped_text.
    std::string error;
    static constexpr std::size_t kErrorBytes = 1024;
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
