#include "session/push_progress.h"

#include <cmath>

#include "common/interrupt.h"

namespace host {

using Clock = std::chrono::steady_clock;

std::string with_commas(std::size_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

PushProgress::PushProgress(Console& console, std::string kind, std::size_t rows, std::size_t parts)
    : console_(console), kind_(std::move(kind)), rows_(rows), parts_(parts), start_(Clock::now()) {
    interrupt::summary_on_interrupt(summary().c_str());
}

PushProgress::~PushProgress() { interrupt::summary_on_interrupt(nullptr); }

void PushProgress::sending(std::size_t part, std::size_t rows) {
    current_ = part;
    current_rows_ = rows;
    interrupt::summary_on_interrupt(summary().c_str());
    draw(part == 0);
}

void PushProgress::confirmed(std::size_t part, std::size_t rows) {
    confirmed_parts_ = part + 1;
    confirmed_rows_ += rows;
    current_rows_ = 0;
    interrupt::summary_on_interrupt(summary().c_str());
    draw(false);
}

std::string PushProgress::summary() const {
    const std::string of = " of " + std::to_string(parts_);
    std::string s = kind_ + ": ";
    if (confirmed_parts_ == 0)
        s += "the server confirmed no part" + (parts_ > 1 ? of : std::string()) + " yet";
    else
        s += "the server confirmed " +
             (confirmed_parts_ == 1 ? std::string("part 1")
                                    : "parts 1 to " + std::to_string(confirmed_parts_)) +
             of + " (" + with_commas(confirmed_rows_) + " of " + with_commas(rows_) + " rows)";
    if (current_rows_ > 0)
        s += "; part " + std::to_string(current_ + 1) +
             " was being sent and may have been stored: the next sync (or push --changed) "
             "sends what was not confirmed";
    return s;
}

void PushProgress::draw(bool force) {
    if (!console_.progress_enabled()) return;
    const Clock::time_point now = Clock::now();
    if (!force && ever_drawn_ && now - drawn_ < std::chrono::milliseconds(100)) return;
    drawn_ = now;
    ever_drawn_ = true;
    std::string line = kind_ + ": part " + std::to_string(current_ + 1) + " of " +
                       std::to_string(parts_) + ", " + with_commas(confirmed_rows_) + " of " +
                       with_commas(rows_) + " rows sent";
    const double seconds = std::chrono::duration<double>(now - start_).count();
    if (confirmed_rows_ > 0 && seconds > 0) {
        const double rate = static_cast<double>(confirmed_rows_) / seconds;
        const double left = static_cast<double>(rows_ - confirmed_rows_) / rate;
        line += ", " + with_commas(static_cast<std::size_t>(rate)) + " rows/s, about " +
                std::to_string(std::lround(left)) + " s left";
    }
    console_.progress(line);
}

}  // namespace host
