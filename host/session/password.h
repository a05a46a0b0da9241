// The password, from a file, an environment variable, or a prompt without
// echo at a terminal; never from the command line. It is held only in memory
// and goes nowhere but into Login.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace host {

inline constexpr std::string_view kPasswordEnv = "ORLIVEX_PASSWORD";

struct PasswordSource {
    std::optional<std::filesystem::path> file;  // the first line of this file (password_file.h)
    std::string env{kPasswordEnv};              // else this variable, when set and not empty
};

// The password by the first source that has one; at a terminal, a prompt
// (text `prompt`) on /dev/tty with echo off. Throws usage_error when the file
// cannot be read or is empty, or no source has a password.
std::string obtain_password(const PasswordSource& source, std::string_view prompt);

// The mode of a password file that users other than its owner may read or
// write ("0644"), as ssh treats a key file; nullopt for one that is private
// (or cannot be looked at: reading it will say why).
std::optional<std::string> exposed_password_file(const std::filesystem::path& file);

}  // namespace host
