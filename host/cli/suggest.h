// "did you mean `sync`?": the known word nearest to one that was mistyped.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace host {

// The candidate nearest to `word` by edit distance (ASCII letter case
// ignored), when it is near enough to be what was meant; nullopt otherwise.
std::optional<std::string> nearest(const std::string& word,
                                   const std::vector<std::string>& candidates);

}  // namespace host
