// What the host's unit tests share: a temporary folder and a temporary file
// that go with the test, and the cells of a table as the databases read them.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "data/database.h"

namespace host::fixtures {

// A new folder under the temporary directory, removed with everything in it.
class TempFolder {
  public:
    explicit TempFolder(const std::string& prefix = "host-test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp " + pattern);
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `text` into the file `name` of the folder; its path.
    std::filesystem::path write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ / name, std::ios::binary) << text;
        return path_ / name;
    }

  private:
    std::filesystem::path path_;
};

// A new empty file under the temporary directory, removed with the test.
class TempFile {
  public:
    explicit TempFile(const std::string& prefix = "host-test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        const int fd = mkstemp(pattern.data());
        if (fd < 0) throw std::runtime_error("mkstemp " + pattern);
        close(fd);
        path_ = pattern;
    }
    ~TempFile() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline Cell text(std::string s) {
    Cell c;
    c.type = Cell::Type::text;
    c.text = std::move(s);
    return c;
}

inline Cell integer(std::int64_t v) {
    Cell c;
    c.type = Cell::Type::integer;
    c.integer = v;
    return c;
}

}  // namespace host::fixtures
