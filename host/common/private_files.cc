/*
 * Creates and opens files and folders meant for the running user alone, and refuses those another
 * user owns. A file is opened without following a link, then checked and narrowed through its
 * descriptor, so the checks apply to the very file that was opened even if the path changes
 * meanwhile. Folders go by path: make_private_folder() creates the missing ones but does not
 * narrow a folder it finds in place; exposed_folder() reports a wider mode and
 * make_folder_private() narrows it.
 */
#include "common/private_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/failure.h"

namespace host {

namespace fs = std::filesystem;

namespace {

// The mask drops the file type bits: 0100644 gives "0644".
std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Throws unless `st` (of `path`, which is `what`) belongs to the running user.
void check_own(const struct stat& st, const fs::path& path, const std::string& what) {
    if (st.st_uid == geteuid()) return;
    throw run_error(what + " " + path.string() + " belongs to " + user_named(st.st_uid) +
                    ", not to " + user_named(geteuid()) +
                    ", who runs this: that user could read and change what the tool keeps in it "
                    "(use a folder of your own, or have its owner remove it)");
}

// Opens a file SQLite keeps beside the journal, if there is one, without
// following a link: -1 when it does not exist.
int open_beside(const fs::path& file) {
    // O_NONBLOCK keeps a FIFO under this name from blocking the open until a writer comes.
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 || errno == ENOENT) return fd;
    if (errno == ELOOP)
        throw run_error(file.string() +
                        " is a symbolic link; the journal's files are never "
                        "followed elsewhere: remove it");
    throw run_error("cannot open " + file.string() + ": " + std::strerror(errno));
}

// Checks the open file `fd` is a regular file of the running user and makes it private.
void make_fd_private(int fd, const fs::path& file, const std::string& what) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        throw run_error("cannot read " + file.string() + ": " + std::strerror(err));
    }
    // fd is closed before an error leaves, so callers have nothing to clean up; after a normal
    // return it is still theirs to close.
    try {
        if (!S_ISREG(st.st_mode)) throw run_error(what + " " + file.string() + " is no file");
        check_own(st, file, what);
    } catch (...) {
        close(fd);
        throw;
    }
    // For 0644 the test gives 044, so the mode asked for is 0600; owner bits are kept, not added.
    if ((st.st_mode & 077) != 0) fchmod(fd, st.st_mode & 0700);
}

}  // namespace

std::string user_named(unsigned uid) {
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    // A user without an entry also returns 0, with found left null, so both are tested.
    if (getpwuid_r(static_cast<uid_t>(uid), &pw, buffer.data(), buffer.size(), &found) == 0 &&
        found)
        return "user " + std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

void make_private_folder(const fs::path& folder) {
    // The folders that are missing, outermost first.
    std::vector<fs::path> missing;
    std::error_code ec;
    // Climbs until something exists: with only /a present, /a/b/c yields /a/b, then /a/b/c.
    // symlink_status counts a dangling link as present, so the climb stops there.
    for (fs::path p = folder; !p.empty() && !fs::exists(fs::symlink_status(p, ec));
         p = p.parent_path()) {
        missing.insert(missing.begin(), p);
        if (p == p.parent_path()) break;
    }
    for (const fs::path& p : missing) {
        // EEXIST is no failure: another process may have made the folder since the check above.
        if (mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
            throw run_error("cannot create the folder " + p.string() + ": " + std::strerror(errno));
        // mkdir leaves out what the umask takes; 0700 takes nothing more from it.
        chmod(p.c_str(), 0700);
    }
    if (!fs::is_directory(folder, ec))
        throw run_error("cannot use " + folder.string() +
                        " as a folder: " + (ec ? ec.message() : std::string("it is no folder")));
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0)
        throw run_error("cannot use " + folder.string() + " as a folder: " + std::strerror(errno));
    check_own(st, folder, "the folder");
}

int open_private_file(const fs::path& file, const std::string& what) {
    // 0600 applies only to a file this call creates; an existing one keeps its content and has its
    // mode handled below.
    const int fd =
        open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ELOOP)
            throw run_error(what + " " + file.string() +
                            " is a symbolic link; the tool's files are never followed "
                            "elsewhere: remove it");
        throw run_error("cannot open " + what + " " + file.string() + ": " + std::strerror(errno));
    }
    make_fd_private(fd, file, what);
    return fd;
}

void make_private_file(const fs::path& file) {
    // Under POSIX, closing any descriptor of a file drops the process's record locks on it, so
    // call this before SQLite opens the journal in this process.
    close(open_private_file(file, "the file"));
    for (const char* suffix : {"-wal", "-shm"}) {
        const fs::path beside = file.string() + suffix;
        const int fd = open_beside(beside);
        if (fd < 0) continue;
        make_fd_private(fd, beside, "the file");
        close(fd);
    }
}

std::optional<std::string> exposed_folder(const fs::path& folder) {
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return std::nullopt;
    return mode_text(st.st_mode);
}

std::optional<std::string> make_folder_private(const fs::path& folder) {
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0 || (st.st_mode & 077) == 0 || st.st_uid != geteuid())
        return std::nullopt;
    // 07700 keeps the special bits: 02755 becomes 02700. st still holds the earlier mode, so the
    // text returned is "2755".
    chmod(folder.c_str(), st.st_mode & 07700);
    return mode_text(st.st_mode);
}

}  // namespace host
