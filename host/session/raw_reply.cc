#include "session/raw_reply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace host {

namespace fs = std::filesystem;

RawReplies::RawReplies(const fs::path& journal) : journal_(journal) {
    const fs::path folder = journal.parent_path().empty() ? fs::path(".") : journal.parent_path();
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {  // a file system without unnamed files: a named one, removed at once
        std::string name = (folder / ".reply-XXXXXX").string();
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ >= 0) ::unlink(name.c_str());
    }
    if (fd_ < 0) return;
    ::fchmod(fd_, 0600);
    setenv("ORLIVEX_HTTP_REPLY_FD", std::to_string(fd_).c_str(), 1);
}

std::size_t RawReplies::size() const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

void RawReplies::clear() {
    // Best effort: a file that cannot be emptied is read as it is.
    if (fd_ >= 0 && ::ftruncate(fd_, 0) != 0) return;
}

ReplyOutline RawReplies::outline() const {
    if (fd_ < 0) return {};
    return outline_reply_file("/proc/self/fd/" + std::to_string(fd_));
}

RepeatedNames RawReplies::repeated_names(std::string_view record) const {
    if (fd_ < 0) return {};
    return host::repeated_names("/proc/self/fd/" + std::to_string(fd_), std::string(record));
}

std::optional<fs::path> RawReplies::keep(std::string_view kind) const {
    if (fd_ < 0 || size() == 0) return std::nullopt;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = journal_.stem().string() + "." + std::string(kind) + "-reply-" + stamp;
    for (int n = 1; n < 100; ++n) {
        const fs::path file =
            journal_.parent_path() / (base + (n == 1 ? "" : "-" + std::to_string(n)) + ".xml");
        const int out =
            ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0 && errno == EEXIST) continue;
        if (out < 0) return std::nullopt;
        bool ok = ::fchmod(out, 0600) == 0;
        off_t from = 0;
        for (std::size_t left = size(); ok && left > 0;) {
            const ssize_t n_copied = ::copy_file_range(fd_, &from, out, nullptr, left, 0);
            if (n_copied < 0 && errno == EINTR) continue;
            ok = n_copied > 0;
            if (ok) left -= static_cast<std::size_t>(n_copied);
        }
        ok = ::fsync(out) == 0 && ok;
        ok = ::close(out) == 0 && ok;
        if (!ok) {
            ::unlink(file.c_str());
            return std::nullopt;
        }
        return file;
    }
    return std::nullopt;
}

std::string RawReplies::kept_note(std::string_view kind) const {
    if (fd_ >= 0 && size() == 0) return "no byte of the reply arrived";
    const std::optional<fs::path> file = keep(kind);
    if (!file) return "the bytes of the reply could not be kept";
    return "the " + std::to_string(size()) + " bytes of the reply as received are kept in " +
           file->string();
}

RawReplies& raw_replies(const fs::path& journal) {
    static RawReplies replies(journal);
    return replies;
}

}  // namespace host
