/*
 * Creates folders and files that only their owner can use, and reports folders that are open to
 * others. Permissions are set explicitly after creation, so the result does not depend on the
 * umask or on an existing file's mode.
 */
#include "common/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/failure.h"

namespace host {

namespace fs = std::filesystem;

void make_private_folder(const fs::path& folder) {
    // The folders that are missing, outermost first.
    std::vector<fs::path> missing;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present. For "a/b" the
    // walk visits "a/b", then "a", and stops at the empty parent.
    for (fs::path p = folder; !p.empty() && !fs::exists(fs::symlink_status(p, ec));
         p = p.parent_path()) {
        missing.insert(missing.begin(), p);
        if (p == p.parent_path()) break;
    }
    for (const fs::path& p : missing) {
        if (mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
            throw run_error("cannot create the folder " + p.string() + ": " + std::strerror(errno));
        // mkdir leaves out what the umask takes; 0700 takes nothing more from it.
        chmod(p.c_str(), 0700);
    }
    if (!fs::is_directory(folder, ec))
        throw run_error("cannot use " + folder.string() +
                        " as a folder: " + (ec ? ec.message() : std::string("it is no folder")));
}

void make_private_file(const fs::path& file) {
    // Without O_TRUNC an existing file keeps its content. Call this before the process opens the
    // database: closing any descriptor of a file drops the POSIX locks the process holds on it.
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw run_error("cannot create " + file.string() + ": " + std::strerror(errno));
    struct stat st {};
    // Only the owner's bits survive: 0644 becomes 0600.
    if (fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) fchmod(fd, st.st_mode & 0700);
    close(fd);
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string beside = file.string() + suffix;
        if (stat(beside.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
            chmod(beside.c_str(), st.st_mode & 0700);
    }
}

std::optional<std::string> exposed_folder(const fs::path& folder) {
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return std::nullopt;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string(mode);
}

}  // namespace host
