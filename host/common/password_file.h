// A password kept in a file: the file's first line, without the LF or CR LF
// that ends it. The one rule for the server's password and a database's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace host {

// The password in `file`. Throws usage_error naming `what` ("password file",
// "database password file") and the file, never its text, when the file
// cannot be read or its first line is empty (an empty password is almost
// always a file written wrong, and a server would only refuse it later).
std::string read_password_file(const std::filesystem::path& file, std::string_view what);

}  // namespace host
