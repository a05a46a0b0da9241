// Helpers for tests that run programs: a temporary folder, and a child
// process with its own environment whose stdout and stderr are captured.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cli_test {

// A new folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

struct Result {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
    bool timed_out = false;
};

struct Command {
    std::vector<std::string> argv;
    // The child's whole environment (nothing is inherited that is not here).
    std::map<std::string, std::string> env;
    std::optional<std::filesystem::path> cwd;
    std::chrono::milliseconds timeout{60000};
    // Called once the child runs, with its pid (e.g. to signal it); may be empty.
    std::function<void(int pid)> while_running;
};

// Runs the command to its end (killing it after the time-out).
Result run(const Command& command);

// The test process's own environment, without the variables that would
// change what the child does (proxies, the password, the registry, colours).
std::map<std::string, std::string> clean_environment();

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& content);

}  // namespace cli_test
