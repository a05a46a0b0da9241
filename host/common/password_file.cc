/*
 * Reads one line as a password, strips its ending, and turns each failure into a usage error that
 * leaves the line's text out.
 */
#include "common/password_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/failure.h"

namespace host {

std::string read_password_file(const std::filesystem::path& file, std::string_view what) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw usage_error("cannot read the " + std::string(what) + " " + file.string() + ": " +
                          std::strerror(errno));
    std::string line;
    std::getline(in, line);
    // An empty file sets failbit but not badbit, so it passes here and gets the more exact error
    // below.
    if (in.bad()) throw usage_error("cannot read the " + std::string(what) + " " + file.string());
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty())
        throw usage_error("the " + std::string(what) + " " + file.string() +
                          " is empty: its first line must be the password");
    return line;
}

}  // namespace host
