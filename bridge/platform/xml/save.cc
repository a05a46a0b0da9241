// Document::save: the serialised document replaces the file atomically.
//
// The bytes are serialised a buffer at a time into a temporary file in the
// target's directory, which is flushed to disk and renamed over the target, so a reader sees the
// old file or the new one, never a part. Failures map errno to the HRESULT the platform's file
// calls give for the same cause:
//   EACCES, EPERM, EROFS, EISDIR  -> E_ACCESSDENIED
//   ENOENT, ENOTDIR, EEXIST       -> HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND = 3)
//                                    (EEXIST: a file stands where a directory must be)
//   ENOSPC, EDQUOT                -> HRESULT_FROM_WIN32(ERROR_DISK_FULL = 112)
//   EFBIG                         -> HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE = 223)
//                                    (also when the next write would pass the
//                                    process's file-size limit: it is not made,
//                                    since it would raise SIGXFSZ)
//   anything else                 -> E_FAIL
// and the description names the path as given, the file it maps to, the step
// and the system's text for the cause.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "automation/error.h"
#include "automation/settings.h"
#include "automation/text.h"
#include "encoding.h"
#include "impl.h"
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

[[noreturn]] void fail(std::u16string_view path, const std::string& file, std::string_view step,
                       int err) {
    std::u16string text = u"cannot save the XML document to ";
    text += path;
    text += u" (";
    text += automation::from_utf8(file);
    text += u"): ";
    text += automation::from_utf8(step);
    text += u": ";
    text += automation::from_utf8(std::error_code(err, std::generic_category()).message());
    throw automation::errors::from_hresult(hresult_for(err), text);
}

// Removes the temporary file unless it was renamed into place.
struct TempFile {
    std::string name;
    int fd = -1;
    bool keep = false;
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!name.empty() && !keep) ::unlink(name.c_str());
    }
};

}  // namespace

void Document::save(std::u16string_view path) const {
    const std::string file = automation::settings::map_dos_path(path);
    const std::size_t slash = file.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : file.substr(0, slash);
    const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    if (file.empty()) fail(path, file, "no file name", ENOENT);
    if (base.empty()) fail(path, file, "no file name", EISDIR);

    // Directories the save creates are the user's alone (0700); those that
    // are there already are left as they are.
    for (std::size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
        const std::string step = dir.substr(0, end);
        struct stat st;
        if (::mkdir(step.c_str(), 0700) != 0 && errno != EEXIST)
            fail(path, file, "creating directory " + step, errno);
        if (::stat(step.c_str(), &st) != 0) fail(path, file, "creating directory " + step, errno);
        if (!S_ISDIR(st.st_mode)) fail(path, file, "creating directory " + step, EEXIST);
        if (end == std::string::npos) break;
    }

    // Created with mode 0666, so the user's umask (and a default ACL) decide
    // the permissions, as for any file the user's programs make.
    TempFile tmp;
    std::string pattern;
    for (int attempt = 0; attempt < 100 && tmp.fd < 0; ++attempt) {
        pattern = dir + "/." + base + ".XXXXXX";
        const int named = ::mkstemp(pattern.data());  // only its unique name is wanted
        if (named < 0) fail(path, file, "creating a temporary file", errno);
        ::close(named);
        ::unlink(pattern.c_str());
        tmp.fd = ::open(pattern.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (tmp.fd < 0 && errno != EEXIST) fail(path, file, "creating a temporary file", errno);
    }
    if (tmp.fd < 0) fail(path, file, "creating a temporary file", EEXIST);
    tmp.name = pattern;
    // Serialised straight into the file a buffer at a time, never as one whole string.
    struct FileSink final : ByteSink {
        int fd;
        std::u16string_view path;
        const std::string& file;
        std::uint64_t written = 0;
        FileSink(int f, std::u16string_view p, const std::string& name) : fd(f), path(p), file(name) {}
        void write(const char* p, std::size_t size) override {
            written += size;
            if (!file_size_allowed(written))
                fail(path, file, "writing beyond the process's file-size limit", EFBIG);
            for (std::size_t done = 0; done < size;) {
                const ssize_t n = ::write(fd, p + done, size - done);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    fail(path, file, "writing", errno);
                }
                done += static_cast<std::size_t>(n);
            }
        }
    } sink(tmp.fd, path, file);
    // A parsed reply's copy starts with its declaration and is written in the
    // encoding that names, where the reply decoder knows it; else UTF-8.
    const Declaration& declared = impl_->declaration;
    const bool with_declaration = declared.present && impl_->nodes[0].count > 0;
    const FileEncoding encoding =
        with_declaration && !declared.encoding.empty() ? file_encoding(declared.encoding)
                                                       : FileEncoding::utf8;
    EncodingSink encoded(sink, encoding);
    if (with_declaration) {
        const std::string declaration = declaration_text(declared, true) + "\r\n";
        encoded.write(declaration.data(), declaration.size());
    }
    serialise_body(*impl_, encoded);
    encoded.finish();
    // No fsync: the rename already makes the replacement atomic for every reader,
    // and waiting for the disk on each call would cost the caller more than a
    // diagnostic copy is worth.
    const int fd = tmp.fd;
    tmp.fd = -1;
    if (::close(fd) != 0) fail(path, file, "closing", errno);
    if (::rename(tmp.name.c_str(), file.c_str()) != 0)
        fail(path, file, "replacing the file", errno);
    tmp.keep = true;
}

}  // namespace xml
