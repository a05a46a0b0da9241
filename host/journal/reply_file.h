// What a saved reply document holds, read with expat (no DTD is loaded): the
// host looks at the library's copy of the last orders reply to tell a reply
// without orders from an error reply or one that is not XML.
#pragma once

#include <filesystem>
#include <string>

namespace host {

struct ReplyOutline {
    bool well_formed = false;  // false also for an empty or missing file
    bool has_count = false;    // a COUNT element anywhere
    std::string error;         // the text of the first ERROR element (shortened, one line)
};

ReplyOutline outline_reply_file(const std::filesystem::path& file);

}  // namespace host
