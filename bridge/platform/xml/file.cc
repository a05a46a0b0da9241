// The atomic replacement of a saved file.
//
// Failures map errno to the HRESULT the platform's file calls give for the same cause:
//   EACCES, EPERM, EROFS, EISDIR  -> E_ACCESSDENIED
//   ENOENT, ENOTDIR, EEXIST       -> HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND = 3)
//                                    (EEXIST: a file stands where a directory must be)
//   ENOSPC, EDQUOT                -> HRESULT_FROM_WIN32(ERROR_DISK_FULL = 112)
//   EFBIG                         -> HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE = 223)
//                                    (also when the next write would pass the
//                                    process's file-size limit, xml::file_size_allowed:
//                                    it is not made, since it would raise SIGXFSZ)
//   anything else                 -> E_FAIL
// and the description names the path as given, the file it maps to, the step
// and the system's text for the cause.
#include "file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2
#include <system_error>

#include "automation/error.h"
#include "automation/settings.h"
#include "automation/text.h"
#include "xml/file_limit.h"

namespace xml {

namespace {

HRESULT hresult_for(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return E_ACCESSDENIED;
        case ENOENT:
        case ENOTDIR:
        case EEXIST:
            return HRESULT_FROM_WIN32(3);
        case ENOSPC:
        case EDQUOT:
            return HRESULT_FROM_WIN32(112);
        case EFBIG:
            return HRESULT_FROM_WIN32(223);
        default:
            return E_FAIL;
    }
}

}  // namespace

void ReplacingFile::fail(std::string_view step, int err) const {
    std::u16string text = u"cannot save the XML document to ";
    text += path_;
    text += u" (";
    text += automation::from_utf8(file_);
    text += u"): ";
    text += automation::from_utf8(step);
    text += u": ";
    text += automation::from_utf8(std::error_code(err, std::generic_category()).message());
    throw automation::errors::from_hresult(hresult_for(err), text);
}

ReplacingFile::ReplacingFile(std::u16string_view path)
    : path_(path), file_(automation::settings::map_dos_path(path)) {
    const std::size_t slash = file_.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : file_.substr(0, slash);
    const std::string base = slash == std::string::npos ? file_ : file_.substr(slash + 1);
    if (file_.empty()) fail("no file name", ENOENT);
    if (base.empty()) fail("no file name", EISDIR);

    // Directories the save creates are the user's alone (0700); those that
    // are there already are left as they are.
    for (std::size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
        const std::string step = dir.substr(0, end);
        struct stat st;
        if (::mkdir(step.c_str(), 0700) != 0 && errno != EEXIST)
            fail("creating directory " + step, errno);
        if (::stat(step.c_str(), &st) != 0) fail("creating directory " + step, errno);
        if (!S_ISDIR(st.st_mode)) fail("creating directory " + step, EEXIST);
        if (end == std::string::npos) break;
    }

    // Created with mode 0666, so the user's umask (and a default ACL) decide
    // the permissions, as for any file the user's programs make.
    std::string pattern;
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        pattern.assign(dir).append("/.").append(base).append(".XXXXXX");
        const int named = ::mkstemp(pattern.data());  // only its unique name is wanted
        if (named < 0) fail("creating a temporary file", errno);
        ::close(named);
        ::unlink(pattern.c_str());
        fd_ = ::open(pattern.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST) fail("creating a temporary file", errno);
    }
    if (fd_ < 0) fail("creating a temporary file", EEXIST);
    temp_ = pattern;
}

ReplacingFile::~ReplacingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty() && !committed_) ::unlink(temp_.c_str());
}

void ReplacingFile::write(const char* p, std::size_t size) {
    if (!file_size_allowed(static_cast<std::uint64_t>(written_) + size))
        fail("writing beyond the process's file-size limit", EFBIG);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd_, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("writing", errno);
        }
        done += static_cast<std::size_t>(n);
    }
    written_ += size;
}

void ReplacingFile::commit() {
    // No fsync: the rename already makes the replacement atomic for every reader,
    // and waiting for the disk on each call would cost the caller more than a
    // diagnostic copy is worth.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail("closing", errno);
    if (!exchanged_with_old_file()) {
        if (::rename(temp_.c_str(), file_.c_str()) != 0) fail("replacing the file", errno);
    }
    committed_ = true;
}

// A regular file in the target's place is swapped with the new one in one
// step, then removed from the temporary name it got: as atomic for a reader as
// a rename over it, but a rename over a file makes ext4 start writing the new
// file out at once, on the caller's thread (milliseconds for a reply's copy),
// and the exchange does not. False, with nothing changed, where there is no
// regular file to swap or the file system cannot swap.
bool ReplacingFile::exchanged_with_old_file() {
    struct stat st;
    if (::lstat(file_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, file_.c_str(), RENAME_EXCHANGE) != 0)
        return false;
    if (::unlink(temp_.c_str()) != 0) {
        // What came out of the target's place (it changed since the check) is
        // not a file to remove: put it back, and report as a rename would.
        const int err = errno;
        ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, file_.c_str(), RENAME_EXCHANGE);
        fail("replacing the file", err);
    }
    return true;
}

}  // namespace xml
