// The one reader of key=value files in sections (the class registry, the
// host's profiles): it cuts the text into lines and each line into its parts;
// what a section or key means, and the words of each error, stay with the caller.
//
//  * Lines end at LF; a CR before it is dropped (a file written on another
//    system). The last line needs no LF.
//  * Blanks (space, tab) around a line, a section name, a key and a value are
//    dropped.
//  * An empty line, or one whose first character is '#' or ';', is blank.
//  * "[name]" opens a section; a line that starts with '[' but does not end
//    with ']' is unclosed.
//  * Any other line is an entry: the key ends at the first '=', the value is
//    the rest (it may hold '=' and blanks). A line without '=' is no_equals.
// Header-only, for the runtime library and the host alike.
#pragma once

#include <cstddef>
#include <string_view>

#include "automation/ascii.h"

namespace automation::ini {

struct Line {
    enum Kind : unsigned char { blank, section, entry, unclosed, no_equals };
    Kind kind = blank;
    std::size_t number = 0;  // from 1
    std::string_view text;   // the whole line, without its end of line
    std::string_view name;   // section: its name; entry: the key
    std::string_view value;  // entry: the value
};

// Reads `text` (which must outlive it) one line at a time.
class Lines {
  public:
    explicit Lines(std::string_view text) noexcept : rest_(text), more_(!text.empty()) {}

    // The next line into `line`; false once the text is used up.
    bool next(Line& line) noexcept {
        if (!more_) return false;
        const std::size_t end = rest_.find('\n');
        std::string_view text = rest_.substr(0, end);
        if (end == std::string_view::npos) {
            more_ = false;
        } else {
            rest_.remove_prefix(end + 1);
            more_ = !rest_.empty();
        }
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        line = Line{};
        line.number = ++number_;
        line.text = text;
        const std::string_view body = trim_blanks(text);
        if (body.empty() || body.front() == '#' || body.front() == ';') return true;
        if (body.front() == '[') {
            if (body.size() < 2 || body.back() != ']') {
                line.kind = Line::unclosed;
            } else {
                line.kind = Line::section;
                line.name = trim_blanks(body.substr(1, body.size() - 2));
            }
            return true;
        }
        const std::size_t eq = body.find('=');
        if (eq == std::string_view::npos) {
            line.kind = Line::no_equals;
            return true;
        }
        line.kind = Line::entry;
        line.name = trim_blanks(body.substr(0, eq));
        line.value = trim_blanks(body.substr(eq + 1));
        return true;
    }

  private:
    std::string_view rest_;
    bool more_;
    std::size_t number_ = 0;
};

}  // namespace automation::ini
