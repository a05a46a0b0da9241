// The progress of one push, part by part: a line on the terminal (rows sent,
// rows a second, time left), redrawn at most ten times a second, and what a
// Ctrl-C reports: which parts the server confirmed. A part is one call into
// the library, which reports nothing while it runs, so the line moves from
// part to part.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/console.h"

namespace host {

class PushProgress {
  public:
    PushProgress(Console& console, std::string kind, std::size_t rows, std::size_t parts);
    ~PushProgress();
    PushProgress(const PushProgress&) = delete;
    PushProgress& operator=(const PushProgress&) = delete;

    // Part `part` (from 0) of `rows` rows is about to be sent.
    void sending(std::size_t part, std::size_t rows);
    // The server confirmed part `part`, which held `rows` rows.
    void confirmed(std::size_t part, std::size_t rows);

    // "stock: the server confirmed parts 1 to 2 of 4 (65,534 of 100,000 rows) ..."
    std::string summary() const;

  private:
    void draw(bool force);

    Console& console_;
    std::string kind_;
    std::size_t rows_, parts_;
    std::size_t confirmed_parts_ = 0, confirmed_rows_ = 0;
    std::size_t current_ = 0, current_rows_ = 0;
    std::chrono::steady_clock::time_point start_, drawn_{};
    bool ever_drawn_ = false;
};

std::string with_commas(std::size_t n);

}  // namespace host
