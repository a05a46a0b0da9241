/*
 * Suggests a known word for a mistyped one. nearest() runs distance() against each candidate,
 * keeps the smallest result, and accepts it only within a limit that grows with the word's length.
 */
#include "cli/suggest.h"

#include <algorithm>

#include "automation/ascii.h"

namespace host {

namespace {

using automation::lower_ascii;

// Levenshtein distance, with a swap of two neighbours counted as one edit.
std::size_t distance(const std::string& a, const std::string& b) {
    const std::size_t n = a.size(), m = b.size();
    // d[i][j] is the distance between the first i characters of a and the first j of b.
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = lower_ascii(a[i - 1]) == lower_ascii(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && lower_ascii(a[i - 1]) == lower_ascii(b[j - 2]) &&
                lower_ascii(a[i - 2]) == lower_ascii(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

}  // namespace

std::optional<std::string> nearest(const std::string& word,
                                   const std::vector<std::string>& candidates) {
    std::optional<std::string> best;
    std::size_t best_distance = 0;
    for (const std::string& c : candidates) {
        const std::size_t d = distance(word, c);
        // Strictly less, so on a tie the earlier candidate wins.
        if (!best || d < best_distance) {
            best = c;
            best_distance = d;
        }
    }
    // Near enough: at most a third of the word's letters, and never more than three.
    const std::size_t letters = word.size() - std::min(word.find_first_not_of('-'), word.size());
    // Distance 0 means the word is already known, so there is nothing to suggest. Leading dashes
    // do not count: "--snyc" has 4 letters, the limit is 4 / 3 = 1, and the swap to "--sync" costs
    // 1, so it passes.
    if (!best || best_distance == 0 ||
        best_distance > std::min<std::size_t>(3, std::max<std::size_t>(1, letters / 3)))
        return std::nullopt;
    return best;
}

}  // namespace host
