/*
 * Writes a command's results to one stream and its messages and progress to the other. The calls
 * share progress_shown_: progress() sets it after drawing an unfinished line, and error(),
 * warning() and say() call end_progress() before they write, so that their text does not land on
 * that line. Both streams are held by reference and must outlive the Console.
 */
#include "common/console.h"

#include <unistd.h>

#include <cstdlib>

#include "common/failure.h"

namespace host {

namespace {
bool no_color() {
    const char* v = std::getenv("NO_COLOR");
    return v && *v;
}
}  // namespace

Console::Console(std::ostream& out, std::ostream& err, bool json, bool out_color, bool err_color,
                 bool progress)
    : out_(out),
      err_(err),
      json_(json),
      out_color_(out_color),
      err_color_(err_color),
      progress_(progress) {}

Console Console::for_terminal(std::ostream& out, std::ostream& err, bool json) {
    const bool out_tty = isatty(STDOUT_FILENO) == 1;
    const bool err_tty = isatty(STDERR_FILENO) == 1;
    const char* term = std::getenv("TERM");
    // An unset TERM means no colour, just as "dumb" does.
    const bool colour = !no_color() && term && std::string_view(term) != "dumb";
    // JSON on out stays free of escape codes even on a terminal, while err may still be coloured.
    return Console(out, err, json, colour && out_tty && !json, colour && err_tty, err_tty && !json);
}

std::string Console::paint(std::string_view text, Tone tone, bool color) {
    if (!color || tone == Tone::plain) return std::string(text);
    const char* code = "";
    switch (tone) {
        case Tone::good:
            code = "\033[32m";
            break;
        case Tone::warn:
            code = "\033[33m";
            break;
        case Tone::bad:
            code = "\033[1;31m";
            break;
        case Tone::dim:
            code = "\033[2m";
            break;
        case Tone::plain:
            break;
    }
    return std::string(code) + std::string(text) + "\033[0m";
}

void Console::error(std::string_view text, std::optional<HRESULT> hr) {
    end_progress();
    err_ << paint("error:", Tone::bad, err_color_) << ' ' << text;
    if (hr) err_ << " (" << hresult_text(*hr) << ")";
    err_ << '\n' << std::flush;
}

void Console::warning(std::string_view text) {
    end_progress();
    err_ << paint("warning:", Tone::warn, err_color_) << ' ' << text << '\n' << std::flush;
}

void Console::say(std::string_view text) {
    if (json_ || quiet_) return;
    end_progress();
    out_ << text << '\n' << std::flush;
}

void Console::progress(std::string_view text) {
    // Quiet wins over verbose. These lines end in a newline and stay on screen, so progress_shown_
    // is left alone.
    if (verbose_ && !quiet_) {
        err_ << paint(text, Tone::dim, err_color_) << '\n' << std::flush;
        return;
    }
    if (!progress_) return;
    // Back to column one and erase to the end of the line, so a shorter text leaves no tail of a
    // longer one.
    err_ << "\r\033[K" << paint(text, Tone::dim, err_color_) << std::flush;
    progress_shown_ = true;
}

void Console::end_progress() {
    if (!progress_shown_) return;
    err_ << "\r\033[K" << std::flush;
    progress_shown_ = false;
}

}  // namespace host
