// ASCII letter case and blanks, the small string rules that protocol names,
// header fields, charset names and file keys follow: only A-Z and a-z change
// case, whatever the locale; every other unit passes unchanged. Header-only, for
// the runtime library and everyone else alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace automation {

template <class Char>
constexpr Char lower_ascii(Char c) noexcept {
    return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c + ('a' - 'A')) : c;
}

template <class Char>
constexpr Char upper_ascii(Char c) noexcept {
    return c >= Char('a') && c <= Char('z') ? static_cast<Char>(c - ('a' - 'A')) : c;
}

inline std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower_ascii(c);
    return out;
}

inline std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = upper_ascii(c);
    return out;
}

namespace detail {
template <class Char>
constexpr bool iequals_ascii(std::basic_string_view<Char> a,
                             std::basic_string_view<Char> b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}
}  // namespace detail

// Equal when only ASCII letters differ in case (automation names, ProgIDs,
// header names, charset names).
constexpr bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
    return detail::iequals_ascii(a, b);
}
constexpr bool iequals_ascii(std::u16string_view a, std::u16string_view b) noexcept {
    return detail::iequals_ascii(a, b);
}

constexpr bool istarts_with_ascii(std::string_view s, std::string_view prefix) noexcept {
    return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

// A blank: space or tab, what separates the parts of a header field or a
// key=value line.
constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

// `s` without the blanks (space, tab) at either end.
constexpr std::string_view trim_blanks(std::string_view s) noexcept {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace automation
