/*
 * Writes records to the place an Output names: a new file per delivery in a folder, one file that
 * grows with each delivery, or a FIFO or character device. A regular file is never changed in
 * place: its new content is built in memory, written to a temporary file beside it and renamed
 * over it, provided the file is still the one that was read. If it is not, the growing file is
 * read and merged again. check_file_creatable tries the same conditions beforehand and reports
 * trouble as usage_error, while the writing itself throws run_error.
 */
#include "data/file_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "common/failure.h"
#include "common/interrupt.h"

namespace host {

namespace fs = std::filesystem;

namespace {

std::string why(int err) { return std::strerror(err); }

// Where `path` points after every symlink on the way; the path itself when it
// is none. Throws run_error for a loop of links.
fs::path resolved(const fs::path& path) {
    // Links are followed by hand because a rename onto a link would replace the link and not the
    // file it points to. A link to a missing file gives that file's path, so the file is created
    // there. A relative target counts from the link's own folder.
    fs::path p = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::error_code ec;
        const fs::path target = fs::read_symlink(p, ec);
        if (ec) throw run_error("cannot read the link " + p.string() + ": " + ec.message());
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    throw run_error("cannot write " + path.string() + ": too many levels of symbolic links");
}

fs::path folder_of(const fs::path& file) {
    // A bare name such as out.csv has no parent path; the current folder stands in for the empty
    // one.
    return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

// A file made and removed at once shows that the folder takes new files.
void probe_folder(const fs::path& folder, const std::string& what) {
    // Tests the folder and not the file, since replace_file needs the right to make and rename
    // files there. mkstemp writes the name it chose into `probe`, which unlink then uses.
    std::string probe = (folder / ".bridge-probe-XXXXXX").string();
    const int fd = mkstemp(probe.data());
    if (fd < 0) throw usage_error("cannot write " + what + ": " + why(errno));
    close(fd);
    unlink(probe.c_str());
}

// Tells whether a path still holds the file seen before: another file put in its place differs in
// inode or device, a rewrite in size or modification time. The default value means no file, and
// two missing files are equal.
struct Identity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const Identity& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

Identity identity_of(const struct stat& st) {
    return Identity{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

Identity identity_of(const fs::path& file) {
    struct stat st {};
    // lstat, so a link put in the file's place shows up as a change.
    if (lstat(file.c_str(), &st) != 0) return {};
    return identity_of(st);
}

// `write` may take only part of the content, so the loop goes on from where it stopped, and starts
// again when a signal interrupts it. `fail` must throw: if it returned, the -1 would be added to
// `done`.
void write_all(int fd, std::string_view content, const std::function<void(int)>& fail) {
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

// Writes `content` to a hidden temporary file in the folder of `file` and
// renames it over `file`, unless `before` no longer describes what stands
// there (another program took or changed it meanwhile): then false, and
// nothing is changed. `mode`: the new file's mode (default: 0666 less the umask).
bool replace_file(const fs::path& file, std::string_view content, std::optional<mode_t> mode,
                  const Identity& before) {
    // The temporary file must be in the same folder, because a rename works only within one file
    // system; there it swaps the content in one step, so a reader sees the old file or the new
    // one, never half of one.
    std::string temp = (folder_of(file) / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(temp.data());
    if (fd < 0) throw run_error("cannot write " + file.string() + ": " + why(errno));
    interrupt::remove_on_interrupt(temp.c_str());
    bool closed = false;
    // `err` is passed by value, so the calls made here to clean up cannot change the error that is
    // reported.
    auto fail = [&](int err) {
        if (!closed) close(fd);
        unlink(temp.c_str());
        interrupt::remove_on_interrupt(nullptr);
        throw run_error("cannot write " + file.string() + ": " + why(err));
    };
    if (!mode) {
        // The umask can only be read by setting it, so it is put back at once. mkstemp creates the
        // file 0600 and fchmod ignores the umask, so the mask is applied by hand: 022 gives 0644.
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd, *mode);
    write_all(fd, content, fail);
    // The content has to be on disk before the rename; otherwise a crash could leave the name
    // pointing to an empty or partial file.
    if (fsync(fd) != 0) fail(errno);
    // Set before close, since a descriptor must not be closed again even when close reports an
    // error.
    closed = true;
    if (close(fd) != 0) fail(errno);
    // Compared as late as possible, after the slow writing, so that a change made during it is
    // noticed.
    if (!(identity_of(file) == before)) {
        unlink(temp.c_str());
        interrupt::remove_on_interrupt(nullptr);
        return false;
    }
    if (rename(temp.c_str(), file.c_str()) != 0) fail(errno);
    interrupt::remove_on_interrupt(nullptr);
    return true;
}

// A FIFO or a device: opened as it is and written, nothing replaced.
void write_through(const fs::path& file, std::string_view content) {
    // Opening a FIFO waits here until some program opens it for reading. O_NOCTTY keeps a terminal
    // from becoming the controlling one of this process.
    const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw run_error("cannot write " + file.string() + ": " + why(errno));
    auto fail = [&](int err) {
        close(fd);
        throw run_error("cannot write " + file.string() + ": " + why(err));
    };
    write_all(fd, content, fail);
    if (close(fd) != 0) throw run_error("cannot write " + file.string() + ": " + why(errno));
}

std::string text_of(Format format, const Records& records) {
    return format == Format::csv ? to_csv(records) : to_json(records);
}

std::string read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw run_error("cannot read " + file.string() + " to add the records to it");
    std::ostringstream s;
    // For an empty file this sets only the failbit of `s`, and the result is the empty text, which
    // both added_csv and added_json take as a fresh start.
    s << in.rdbuf();
    if (in.bad()) throw run_error("cannot read " + file.string() + " to add the records to it");
    return s.str();
}

// The records of `existing` (CSV) and then `added`, under one header: the
// existing one, extended by the columns `added` brings (missing values Null).
std::string added_csv(const std::string& existing, const Records& added, const fs::path& file) {
    // The usual case, the same columns: the records go after those the file holds, which are
    // kept byte for byte and need not be read.
    const std::size_t header_end = end_of_first_line(existing);
    // Names, order and repeats must all match for the records to be put at the end unread. A
    // header without a line feed takes the long way below.
    if (header_end < existing.size() &&
        parse_csv(std::string_view(existing).substr(0, header_end + 1), file).columns ==
            added.columns) {
        const std::string records = to_csv(added);
        std::string out = existing;
        // Without this the first new record would run on from a last line that has no line end.
        if (out.back() != '\n') out += "\r\n";
        out.append(records, end_of_first_line(records) + 1);
        return out;
    }
    Records all = parse_csv(existing, file);
    if (all.columns.empty() && all.rows.empty()) return to_csv(added);
    // The n-th column of a name in `added` is the n-th of that name in the header.
    std::vector<std::size_t> place;
    std::map<std::string, int> seen;
    for (const std::string& name : added.columns) {
        // With the header A,B and added columns A,A,C, the first A goes to place 0; the second
        // finds no other A and is appended at 2, and C at 3. The header becomes A,B,A,C.
        int wanted = seen[name]++;
        std::optional<std::size_t> at;
        for (std::size_t i = 0; i < all.columns.size() && !at; ++i)
            if (all.columns[i] == name && wanted-- == 0) at = i;
        if (!at) {
            at = all.columns.size();
            all.columns.push_back(name);
        }
        place.push_back(*at);
    }
    // The old rows grow by Null, as to_csv writes a row just as long as it is and parse_csv would
    // later refuse a short one.
    for (auto& row : all.rows) row.resize(all.columns.size());
    for (const auto& row : added.rows) {
        std::vector<std::optional<std::string>> out(all.columns.size());
        for (std::size_t i = 0; i < row.size() && i < place.size(); ++i) out[place[i]] = row[i];
        all.rows.push_back(std::move(out));
    }
    return to_csv(all);
}

// Parses the whole file and writes it out anew, so its own spacing is lost, but ordered_json keeps
// the keys of each record in their order. A file that is empty or blank counts as having no
// records yet.
std::string added_json(const std::string& existing, const Records& added, const fs::path& file) {
    using Json = nlohmann::ordered_json;
    if (existing.find_first_not_of(" \t\r\n") == std::string::npos) return to_json(added);
    Json all;
    try {
        all = Json::parse(existing);
    } catch (const Json::exception& e) {
        throw run_error("cannot add the records to " + file.string() +
                        ": it holds no JSON array (" + e.what() + ")");
    }
    if (!all.is_array())
        throw run_error("cannot add the records to " + file.string() + ": it holds no JSON array");
    for (auto& record : Json::parse(to_json(added))) all.push_back(std::move(record));
    return all.dump(2) + "\n";
}

}  // namespace

// A closing slash is enough even when nothing exists there yet; check_file_creatable then makes
// the folder.
bool names_folder(const fs::path& path) {
    std::error_code ec;
    return path.string().ends_with('/') || fs::is_directory(path, ec);
}

void check_file_creatable(const Output& o) {
    std::error_code ec;
    if (o.folder) {
        if (o.file.string().ends_with('/') && !fs::exists(o.file, ec))
            fs::create_directories(o.file, ec);
        if (!fs::is_directory(o.file, ec))
            throw usage_error("cannot write into " + o.describe() + ": no such folder" +
                              (ec ? " (" + ec.message() + ")" : std::string()));
        probe_folder(o.file, "into " + o.describe());
        return;
    }
    // Goes through the kinds of target in the way write_file_output does. A missing file needs a
    // folder that takes new files. An existing one must also be readable, since its records are
    // read before it is replaced.
    fs::path target;
    try {
        target = resolved(o.file);
    } catch (const Failure& f) {
        throw usage_error(f.what());
    }
    struct stat st {};
    if (lstat(target.c_str(), &st) != 0) {
        if (errno != ENOENT)
            throw usage_error("cannot write " + o.file.string() + ": " + why(errno));
        const fs::path dir = folder_of(target);
        if (!fs::is_directory(dir, ec))
            throw usage_error("cannot write " + o.file.string() + ": no such folder " +
                              dir.string());
        probe_folder(dir, o.file.string());
        return;
    }
    if (S_ISDIR(st.st_mode))
        throw usage_error("cannot write " + o.file.string() + ": it is a folder");
    if (S_ISREG(st.st_mode)) {
        if (access(target.c_str(), R_OK) != 0)
            throw usage_error("cannot add to " + o.file.string() + ": " + why(errno));
        probe_folder(folder_of(target), o.file.string());
        return;
    }
    // Only the rights are looked at: opening a FIFO here could block, or show its reader an end of
    // file before any record came.
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        if (access(target.c_str(), W_OK) != 0)
            throw usage_error("cannot write " + o.file.string() + ": " + why(errno));
        return;
    }
    throw usage_error("cannot write " + o.file.string() +
                      ": it is neither a file, a folder, a FIFO nor a character device");
}

// In a folder, the name is built from kind, time and id, with dashes and colons taken out of the
// time: kind orders, time 10:20:30 and id 7 give orders-102030-7.csv. An empty kind becomes
// records and an empty time 0.
fs::path delivery_file(const Output& o, const DeliveryLabel& d) {
    if (!o.folder) return o.file;
    std::string stamp;
    for (char c : d.received_at)
        if (c != '-' && c != ':') stamp += c;
    const std::string name = (d.kind.empty() ? std::string("records") : d.kind) + "-" +
                             (stamp.empty() ? std::string("0") : stamp) + "-" +
                             std::to_string(d.id) + (o.format == Format::csv ? ".csv" : ".json");
    return o.file / name;
}

void write_file_output(const Output& o, const Records& records, const DeliveryLabel& d) {
    if (o.folder) {
        const fs::path file = delivery_file(o, d);
        // Written again from the journal, the same delivery gets the same name.
        if (!replace_file(file, text_of(o.format, records), std::nullopt, identity_of(file)))
            throw run_error("cannot write " + file.string() + ": it changed while it was written");
        return;
    }
    const fs::path target = resolved(o.file);
    // A file the importer takes or changes meanwhile is read again, a few times at most.
    for (int attempt = 0; attempt < 5; ++attempt) {
        struct stat st {};
        if (lstat(target.c_str(), &st) != 0) {
            if (errno != ENOENT)
                throw run_error("cannot write " + o.file.string() + ": " + why(errno));
            // The empty Identity says that no file was there. If one has appeared since, nothing
            // is replaced, and the next round adds to that file.
            if (replace_file(target, text_of(o.format, records), std::nullopt, Identity{})) return;
            continue;
        }
        if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
            write_through(target, text_of(o.format, records));
            return;
        }
        if (!S_ISREG(st.st_mode))
            throw run_error("cannot write " + o.file.string() +
                            ": it is neither a file, a FIFO nor a character device");
        const std::string existing = read_whole(target);
        const std::string text = o.format == Format::csv ? added_csv(existing, records, target)
                                                         : added_json(existing, records, target);
        // `st` was taken before the file was read, so a change during the reading also counts and
        // leads to another round. The file's permission bits are passed on, as the rename puts a
        // new file in its place.
        if (replace_file(target, text, st.st_mode & 07777, identity_of(st))) return;
    }
    throw run_error("cannot write " + o.file.string() +
                    ": another program kept changing it while the records were added");
}

}  // namespace host
