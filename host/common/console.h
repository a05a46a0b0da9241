// The output sinks of a command: results on `out`, messages and progress on
// `err`. Colour only when the stream is a terminal and NO_COLOR is unset or
// empty; progress only when `err` is a terminal and results are not JSON.
//
// Thread-safety: one Console is used by one thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "automation/com.h"

namespace host {

enum class Tone { plain, good, warn, bad, dim };

class Console {
  public:
    // out_color / err_color: whether colour may be used on that stream.
    Console(std::ostream& out, std::ostream& err, bool json, bool out_color, bool err_color,
            bool progress);

    // A console for the process's own stdout and stderr (decides colour and
    // progress from isatty and NO_COLOR).
    static Console for_terminal(std::ostream& out, std::ostream& err, bool json);

    std::ostream& out() { return out_; }
    std::ostream& err() { return err_; }
    bool json() const { return json_; }

    // "error: <text> (0x........)" on err.
    void error(std::string_view text, std::optional<HRESULT> hr = std::nullopt);
    // "warning: <text>" on err.
    void warning(std::string_view text);
    // A line of the human-readable result on out (nothing in JSON mode).
    void say(std::string_view text);

    // -q: results and progress left out; only warnings and errors.
    void set_quiet() {
        quiet_ = true;
        progress_ = false;
    }
    // -v: each progress text becomes a line of its own on err (the step).
    void set_verbose() { verbose_ = true; }
    bool progress_enabled() const { return progress_ && !verbose_ && !quiet_; }

    // Progress: one line on err, rewritten in place; nothing unless enabled.
    void progress(std::string_view text);
    void end_progress();

    // `text` in the tone's colour for out (plain text when colour is off).
    std::string paint_out(std::string_view text, Tone tone) const {
        return paint(text, tone, out_color_);
    }

  private:
    static std::string paint(std::string_view text, Tone tone, bool color);

    std::ostream& out_;
    std::ostream& err_;
    bool json_;
    bool out_color_;
    bool err_color_;
    bool progress_;
    bool progress_shown_ = false;
    bool quiet_ = false;
    bool verbose_ = false;
};

}  // namespace host
