// What a command reports when it cannot go on: a message, the HRESULT when one
// is known, and the exit status it stands for.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "automation/com.h"
#include "common/exit_code.h"

namespace host {

class Failure : public std::runtime_error {
  public:
    Failure(ExitCode code, const std::string& message, std::optional<HRESULT> hr = std::nullopt)
        : std::runtime_error(message), code_(code), hr_(hr) {}

    ExitCode code() const noexcept { return code_; }
    std::optional<HRESULT> hr() const noexcept { return hr_; }

  private:
    ExitCode code_;
    std::optional<HRESULT> hr_;
};

// Wrong arguments or input files (exit status 2).
inline Failure usage_error(const std::string& message) { return Failure(ExitCode::usage, message); }
// A failed step at run time (exit status 1).
inline Failure run_error(const std::string& message, std::optional<HRESULT> hr = std::nullopt) {
    return Failure(ExitCode::failed, message, hr);
}

// The description of the calling thread's error info (taken, so it is cleared),
// or an empty string when there is none.
std::string take_error_description();

// Throws run_error("<what>: <description>", hr) when hr failed; the description
// comes from the thread's error info, else from the HRESULT alone.
void check(HRESULT hr, std::string_view what);

// "0x80040154"
std::string hresult_text(HRESULT hr);

}  // namespace host
