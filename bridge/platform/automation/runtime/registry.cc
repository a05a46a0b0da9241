// The class registry: a text file that maps class identifiers to their servers.
//
// Location: $ORLIVEX_REGISTRY when set and not empty, else
// ${XDG_DATA_HOME:-$HOME/.local/share}/orlivex/registry (the same rule as
// automation::settings::registry_path()). Missing directories are created with
// mode 0700. This is the user's registry: the only one written.
//
// Lookups read the user's registry first and then, unless $ORLIVEX_REGISTRY is
// set, the system registrations <dir>/orlivex/registry of each absolute folder
// in ${XDG_DATA_DIRS:-/usr/local/share:/usr/share}, in that order: the first
// file that knows a class (or a ProgID) answers, so the user's entries win over
// what a package installed. The system files are never written.
//
// Format, UTF-8, one item per line:
//
//     orlivex-registry 1
//     # comment
//     [class {792AEE6C-B3FA-46BE-9B5E-970CB9BEBD3F}]
//     progid=Orlivex.TestServer
//     description=Orlivex test server
//     library=/usr/lib/orlivex/libtest server.so
//     threading=Apartment
//     typelib={4E6311A4-F333-475C-B3B1-B056B4CF8C96}
//     typelib_version=1.0
//     typelib_name=OrlivexTestServer
//
//  * The first line names the format and its version. A file of a newer version
//    is refused rather than misread; an empty file is an empty registry.
//  * Blank lines and lines starting with '#' or ';' are comments.
//  * "[class {CLSID}]" opens the entry of one class; the braced identifier may
//    be in either letter case, and each class appears once. Sections of another
//    kind ("[anything else]") are kept as they stand but not interpreted.
//  * "key=value" lines belong to the section above them. The key ends at the
//    first '='; blanks around the key and around the value are dropped. Keys
//    this runtime does not know are ignored and kept when the file is rewritten.
//  * Values escape what a line cannot hold: "\\" backslash, "\n" newline, "\r"
//    carriage return, "\t" tab, "\xHH" any other control character (and a blank
//    at either end of the value, which would otherwise be trimmed). Raw control
//    characters other than tab, or any other escape, make the file corrupt.
//    A value may hold '=' and spaces (library paths do).
//
// Decisions:
//  * Registering a class replaces its entry. Registering a ProgID that another
//    class holds moves the ProgID to the new class and removes it from the old
//    entry (the old class stays registered under its CLSID), so every ProgID
//    names exactly one class. ProgIDs compare ignoring ASCII letter case; they
//    must be printable ASCII without blanks and must not start with '{' (that
//    form is read as a CLSID).
//  * Writers take an exclusive flock on "<file>.lock" beside the registry, read
//    the current file, and replace it whole by a temporary file in the same
//    directory (written, fsync'ed, renamed, directory fsync'ed); under the lock
//    they first remove the temporary files of writers killed before their
//    rename. Readers take no lock: they see the old or the new file, never a
//    mixture. Comments are not kept across a rewrite.
//  * An explicit library path is stored as given; a relative one that contains a
//    '/' is made absolute against the working directory, and a bare file name is
//    left for the loader's search. Without one, dladdr(module_address) names the
//    module and realpath makes its path absolute.
//
// Errors: E_INVALIDARG for missing arguments, SELFREG_E_CLASS for registration
// data that cannot be stored, REGDB_E_READREGDB when the file cannot be read or
// is corrupt, REGDB_E_WRITEREGDB when it cannot be written, REGDB_E_CLASSNOTREG
// when a queried class is absent. Each failure records error info naming the
// file and the cause.
#include "automation/registry.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "automation/ascii.h"
#include "automation/ini.h"
#include "automation/raii.h"
#include "automation/settings.h"
#include "registry_store.h"

namespace orx_runtime {

// ---- Text ------------------------------------------------------------------------

std::u16string guid_text(const GUID& g) {
    OLECHAR buf[39];
    StringFromGUID2(g, buf, 39);
    return std::u16string(buf, 38);
}

void set_error(std::u16string_view description) noexcept {
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create))) return;
    automation::ComPtr<ICreateErrorInfo> owner =
        automation::ComPtr<ICreateErrorInfo>::adopt(create);
    try {
        std::u16string source = u"Orlivex.Runtime";
        std::u16string text(description);
        owner->SetSource(source.data());
        owner->SetDescription(text.data());
    } catch (...) {
        // Without memory for the texts the error object stays empty; the HRESULT still tells.
    }
    if (auto info = owner.query<IErrorInfo>(IID_IErrorInfo)) SetErrorInfo(0, info.get());
}

// ---- Settings ----------------------------------------------------------------------

std::string registry_file_path() { return automation::settings::registry_path(); }

std::vector<std::string> system_registry_paths() {
    const char* explicit_path = std::getenv("ORLIVEX_REGISTRY");
    if (explicit_path && *explicit_path) return {};
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    const std::string_view list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string_view::npos) end = list.size();
        std::string dir(list.substr(start, end - start));
        start = end + 1;
        // Relative entries are ignored, as the XDG base directory rules ask.
        if (dir.empty() || dir.front() != '/') continue;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        paths.push_back(dir + "/orlivex/registry");
    }
    return paths;
}

namespace {

// ---- The store in memory ------------------------------------------------------------------

constexpr std::string_view kMagic = "orlivex-registry";
constexpr int kFormat = 1;
constexpr std::string_view kClassPrefix = "class";

struct Section {
    std::string header;          // the text between the brackets, as read or written
    std::optional<CLSID> clsid;  // set for "[class {CLSID}]" sections
    std::vector<std::pair<std::string, std::string>> values;  // unescaped, in file order

    // The value of a key; a later line wins over an earlier one.
    const std::string* get(std::string_view key) const {
        for (auto it = values.rbegin(); it != values.rend(); ++it)
            if (it->first == key) return &it->second;
        return nullptr;
    }
    void erase(std::string_view key) {
        std::erase_if(values, [&](const auto& kv) { return kv.first == key; });
    }
};

struct Store {
    std::vector<Section> sections;

    Section* find(const CLSID& clsid) {
        for (auto& s : sections)
            if (s.clsid && *s.clsid == clsid) return &s;
        return nullptr;
    }
};

std::u16string errno_text(int e) { return from_utf8(std::generic_category().message(e)); }

using automation::iequals_ascii;
using automation::is_blank;
constexpr auto trim = automation::trim_blanks;

bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ---- Escaping ------------------------------------------------------------------------------

std::string escape(std::string_view v) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto c = static_cast<unsigned char>(v[i]);
        const bool edge = i == 0 || i + 1 == v.size();
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F || (c == ' ' && edge)) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// The unescaped value, or nothing when an escape is malformed.
std::optional<std::string> unescape(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\') {
            out.push_back(v[i]);
            continue;
        }
        if (++i == v.size()) return std::nullopt;
        switch (v[i]) {
            case '\\':
                out.push_back('\\');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'x': {
                const int hi = i + 1 < v.size() ? hex_digit(v[i + 1]) : -1;
                const int lo = i + 2 < v.size() ? hex_digit(v[i + 2]) : -1;
                if (hi < 0 || lo < 0) return std::nullopt;
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return out;
}

// ---- Reading -------------------------------------------------------------------------------

[[noreturn]] void read_failure(const std::string& path, std::u16string_view why) {
    throw Failure{REGDB_E_READREGDB, u"Cannot read the registry file " + from_utf8(path) + u": " +
                                         std::u16string(why)};
}

[[noreturn]] void corrupt(const std::string& path, std::size_t line, std::u16string_view why) {
    throw Failure{REGDB_E_READREGDB, u"The registry file " + from_utf8(path) +
                                         u" is corrupt at line " + from_utf8(std::to_string(line)) +
                                         u": " + std::u16string(why)};
}

// The file's bytes, or nothing when it does not exist.
std::optional<std::string> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT || e == ENOTDIR) return std::nullopt;
        read_failure(path, errno_text(e));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) read_failure(path, errno_text(errno));
    if (!S_ISREG(st.st_mode)) read_failure(path, u"not a regular file");
    std::string data;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            read_failure(path, errno_text(errno));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

Store parse(const std::string& text, const std::string& path) {
    Store store;
    Section* current = nullptr;
    automation::ini::Lines lines(text);
    for (automation::ini::Line line; lines.next(line);) {
        const std::size_t line_no = line.number;
        for (char c : line.text) {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7F)
                corrupt(path, line_no, u"control character in a line");
        }
        if (line_no == 1) {
            const std::string_view head = trim(line.text);
            if (head.substr(0, kMagic.size()) != kMagic || head.size() == kMagic.size() ||
                head[kMagic.size()] != ' ')
                corrupt(path, line_no,
                        u"not a registry file (the first line must be \"orlivex-registry 1\")");
            const std::string_view number = trim(head.substr(kMagic.size()));
            int version = 0;
            for (char c : number) {
                if (c < '0' || c > '9' || version > 100000) {
                    corrupt(path, line_no,
                            u"not a registry file (the first line must be \"orlivex-registry 1\")");
                }
                version = version * 10 + (c - '0');
            }
            if (number.empty()) corrupt(path, line_no, u"no format version on the first line");
            if (version != kFormat)
                corrupt(path, line_no,
                        u"format version " + from_utf8(number) +
                            u" is not the version 1 that "
                            u"this runtime reads");
            continue;
        }
        switch (line.kind) {
            case automation::ini::Line::blank:
                continue;
            case automation::ini::Line::unclosed:
                corrupt(path, line_no, u"a section header must end with ']'");
            case automation::ini::Line::no_equals:
                corrupt(path, line_no, u"expected key=value or [section]");
            case automation::ini::Line::section: {
                const std::string_view header = line.name;
                if (header.empty()) corrupt(path, line_no, u"empty section header");
                Section section;
                section.header = std::string(header);
                if (header.substr(0, kClassPrefix.size()) == kClassPrefix &&
                    (header.size() == kClassPrefix.size() ||
                     is_blank(header[kClassPrefix.size()]))) {
                    const std::string_view id = trim(header.substr(kClassPrefix.size()));
                    const std::u16string id16 = from_utf8(id);
                    CLSID clsid{};
                    if (FAILED(CLSIDFromString(id16.c_str(), &clsid)))
                        corrupt(path, line_no, u"not a class identifier: " + id16);
                    if (store.find(clsid))
                        corrupt(path, line_no, u"class " + id16 + u" appears twice");
                    section.clsid = clsid;
                    section.header = std::string(kClassPrefix) + " " + to_utf8(guid_text(clsid));
                }
                store.sections.push_back(std::move(section));
                current = &store.sections.back();
                continue;
            }
            case automation::ini::Line::entry: {
                const std::string_view key = line.name;
                if (key.empty()) corrupt(path, line_no, u"empty key");
                for (char c : key)
                    if (!is_key_char(c))
                        corrupt(path, line_no, u"invalid character in key " + from_utf8(key));
                if (!current) corrupt(path, line_no, u"value outside any section");
                auto value = unescape(line.value);
                if (!value)
                    corrupt(path, line_no, u"invalid escape in the value of " + from_utf8(key));
                current->values.emplace_back(std::string(key), std::move(*value));
                continue;
            }
        }
    }
    return store;
}

Store load(const std::string& path) {
    const auto text = read_file(path);
    return text ? parse(*text, path) : Store{};
}

// ---- Writing -------------------------------------------------------------------------------

[[noreturn]] void write_failure(const std::string& path, std::u16string_view step, int e) {
    throw Failure{REGDB_E_WRITEREGDB, u"Cannot write the registry file " + from_utf8(path) + u": " +
                                          std::u16string(step) + u": " + errno_text(e)};
}

std::string parent_directory(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// mkdir -p, new directories with mode 0700.
void make_directories(const std::string& dir, const std::string& registry) {
    if (::mkdir(dir.c_str(), 0700) == 0) return;
    int e = errno;
    if (e == ENOENT) {
        const std::string parent = parent_directory(dir);
        if (parent != dir) {
            make_directories(parent, registry);
            if (::mkdir(dir.c_str(), 0700) == 0) return;
            e = errno;
        }
    }
    if (e == EEXIST) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        e = ENOTDIR;
    }
    write_failure(registry, u"cannot create the directory " + from_utf8(dir), e);
}

std::string serialise(const Store& store) {
    std::string out;
    out += kMagic;
    out += " " + std::to_string(kFormat) + "\n";
    out +=
        "# The class registry of the automation runtime: one [class {CLSID}] section per class.\n"
        "# Values are UTF-8 with \\\\ \\n \\r \\t and \\xHH escapes. Rewritten whole at each "
        "change.\n";
    for (const auto& s : store.sections) {
        out += "\n[" + s.header + "]\n";
        for (const auto& [key, value] : s.values) out += key + "=" + escape(value) + "\n";
    }
    return out;
}

class FileLock {
  public:
    explicit FileLock(const std::string& registry) {
        const std::string lock_path = registry + ".lock";
        fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0)
            write_failure(registry, u"cannot open the lock file " + from_utf8(lock_path), errno);
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd_);
            write_failure(registry, u"cannot lock " + from_utf8(lock_path), e);
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { ::close(fd_); }  // closing the last descriptor releases the lock

  private:
    int fd_ = -1;
};

void write_atomically(const std::string& path, const std::string& content) {
    std::string temp = path + ".tmp.XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) write_failure(path, u"cannot create a temporary file beside it", errno);
    auto fail = [&](std::u16string_view step, int e, bool open) {
        if (open) ::close(fd);
        ::unlink(temp.c_str());
        write_failure(path, step, e);
    };
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(u"write", errno, true);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail(u"fsync", errno, true);
    if (::close(fd) != 0) fail(u"close", errno, false);
    if (::rename(temp.c_str(), path.c_str()) != 0) fail(u"rename", errno, false);
    // Make the rename itself durable; a directory that cannot be synced is no error.
    const int dir = ::open(parent_directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// Removes the temporary files that writers killed before their rename left
// beside `path` ("<name>.tmp." and mkostemp's six letters or digits). Called
// under the lock, when no live writer can own one. A file that cannot be
// removed is left: it costs disk space, never the registry's contents.
void remove_stale_temporaries(const std::string& path) {
    const std::string dir = parent_directory(path);
    const std::size_t slash = path.find_last_of('/');
    const std::string prefix =
        (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
    if (!listing) return;
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) continue;
        bool letters_and_digits = true;
        for (char c : name.substr(prefix.size()))
            letters_and_digits =
                letters_and_digits &&
                ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
        if (letters_and_digits) stale.emplace_back(name);
    }
    for (const auto& name : stale) {
        std::string path = dir;
        path += '/';
        path += name;
        ::unlink(path.c_str());
    }
}

// Runs change(store) on the current contents under the lock and writes the
// result when change returns true. Returns what change returned.
template <class Change>
bool update(const std::string& path, Change&& change) {
    make_directories(parent_directory(path), path);
    FileLock lock(path);
    remove_stale_temporaries(path);
    Store store = load(path);
    if (!change(store)) return false;
    write_atomically(path, serialise(store));
    return true;
}

// ---- Registration data ---------------------------------------------------------------------

std::optional<std::u16string> progid_problem(std::u16string_view progid) {
    if (progid.front() == u'{') return u"a ProgID must not start with '{'";
    for (char16_t c : progid)
        if (c <= 0x20 || c >= 0x7F) return u"a ProgID is printable ASCII without blanks";
    return std::nullopt;
}

std::string library_path_of(const ORX_SERVER_REGISTRATION& reg, const std::u16string& cls) {
    auto refuse = [&](const std::u16string& why) {
        return Failure{SELFREG_E_CLASS, u"Cannot register class " + cls + u": " + why};
    };
    if (reg.library_path && *reg.library_path) {
        std::string path = to_utf8(reg.library_path);
        if (path.front() != '/' && path.find('/') != std::string::npos) {
            std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
            if (!cwd)
                throw refuse(u"cannot make " + from_utf8(path) + u" absolute: " +
                             errno_text(errno));
            path = std::string(cwd.get()) + "/" + path;
        }
        return path;
    }
    if (!reg.module_address) throw refuse(u"neither a library path nor a module address was given");
    Dl_info info{};
    if (::dladdr(reg.module_address, &info) == 0 || !info.dli_fname || !*info.dli_fname)
        throw refuse(u"the module address lies in no loaded module");
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(info.dli_fname, nullptr),
                                                     &std::free);
    if (!real)
        throw refuse(u"cannot resolve the module path " + from_utf8(info.dli_fname) + u": " +
                     errno_text(errno));
    return real.get();
}

Section class_section(const ORX_SERVER_REGISTRATION& reg, const std::u16string& cls,
                      std::string library) {
    Section s;
    s.header = std::string(kClassPrefix) + " " + to_utf8(cls);
    s.clsid = *reg.clsid;
    auto put = [&](const char* key, LPCOLESTR value) {
        if (value && *value) s.values.emplace_back(key, to_utf8(value));
    };
    put("progid", reg.progid);
    put("description", reg.description);
    s.values.emplace_back("library", std::move(library));
    put("threading", reg.threading_model);
    if (reg.libid) {
        s.values.emplace_back("typelib", to_utf8(guid_text(*reg.libid)));
        s.values.emplace_back("typelib_version",
                              std::to_string(reg.lib_major) + "." + std::to_string(reg.lib_minor));
        put("typelib_name", reg.lib_name);
    }
    return s;
}

ClassEntry entry_of(const Section& s) {
    ClassEntry e;
    e.clsid = *s.clsid;
    auto get = [&](const char* key) {
        const std::string* v = s.get(key);
        return v ? from_utf8(*v) : std::u16string();
    };
    e.progid = get("progid");
    e.description = get("description");
    e.library = get("library");
    e.threading_model = get("threading");
    return e;
}

void put_bstr(BSTR* out, const std::u16string& value, automation::Bstr& holder) {
    if (out) holder = automation::Bstr(value);
}

}  // namespace

// ---- Lookups for activation --------------------------------------------------------------------

namespace {

// The user's registry, then the system registrations, in the order lookups read them.
std::vector<std::string> lookup_paths() {
    std::vector<std::string> paths{registry_file_path()};
    for (auto& p : system_registry_paths()) paths.push_back(std::move(p));
    return paths;
}

std::optional<ClassEntry> find_class_in(const std::string& path, const CLSID& clsid) {
    Store store = load(path);
    if (const Section* s = store.find(clsid)) return entry_of(*s);
    return std::nullopt;
}

}  // namespace

std::optional<ClassEntry> find_class(const CLSID& clsid) {
    for (const auto& path : lookup_paths())
        if (auto entry = find_class_in(path, clsid)) return entry;
    return std::nullopt;
}

std::optional<CLSID> find_progid(std::u16string_view progid) {
    if (progid.empty()) return std::nullopt;
    for (const auto& path : lookup_paths()) {
        Store store = load(path);
        for (const auto& s : store.sections) {
            if (!s.clsid) continue;
            const std::string* v = s.get("progid");
            if (v && iequals_ascii(from_utf8(*v), progid)) return *s.clsid;
        }
    }
    return std::nullopt;
}

std::u16string searched_registries() {
    std::u16string text;
    for (const auto& path : lookup_paths()) text += (text.empty() ? u"" : u", ") + from_utf8(path);
    return text;
}

}  // namespace orx_runtime

using namespace orx_runtime;

// ---- Exported functions ----------------------------------------------------------------------

HRESULT OrxRegisterServer(const ORX_SERVER_REGISTRATION* reg) {
    return guarded([&]() -> HRESULT {
        if (!reg || !reg->clsid)
            throw Failure{E_INVALIDARG,
                          u"OrxRegisterServer: no registration data or no class identifier"};
        const std::u16string cls = guid_text(*reg->clsid);
        std::u16string progid = reg->progid ? std::u16string(reg->progid) : std::u16string();
        if (!progid.empty()) {
            if (auto why = progid_problem(progid))
                throw Failure{SELFREG_E_CLASS,
                              u"Cannot register class " + cls + u" as " + progid + u": " + *why};
        }
        Section section = class_section(*reg, cls, library_path_of(*reg, cls));
        const std::string path = registry_file_path();
        update(path, [&](Store& store) {
            if (!progid.empty()) {
                // The ProgID moves to this class: no other entry keeps it.
                for (auto& s : store.sections) {
                    if (!s.clsid || *s.clsid == *reg->clsid) continue;
                    const std::string* v = s.get("progid");
                    if (v && iequals_ascii(from_utf8(*v), progid)) s.erase("progid");
                }
            }
            if (Section* existing = store.find(*reg->clsid))
                *existing = std::move(section);
            else
                store.sections.push_back(std::move(section));
            return true;
        });
        return S_OK;
    });
}

HRESULT OrxUnregisterServer(const CLSID* clsid) {
    return guarded([&]() -> HRESULT {
        if (!clsid) throw Failure{E_INVALIDARG, u"OrxUnregisterServer: no class identifier"};
        const std::string path = registry_file_path();
        // Nothing to remove from a registry that does not exist: create no directory for it.
        // Only the user's registry is written; a system registration stays.
        if (!find_class_in(path, *clsid)) return S_FALSE;
        const bool removed = update(path, [&](Store& store) {
            const auto before = store.sections.size();
            std::erase_if(store.sections,
                          [&](const Section& s) { return s.clsid && *s.clsid == *clsid; });
            return store.sections.size() != before;
        });
        return removed ? S_OK : S_FALSE;
    });
}

HRESULT OrxQueryServer(const CLSID* clsid, BSTR* progid, BSTR* library_path,
                       BSTR* threading_model) {
    if (progid) *progid = nullptr;
    if (library_path) *library_path = nullptr;
    if (threading_model) *threading_model = nullptr;
    return guarded([&]() -> HRESULT {
        if (!clsid) throw Failure{E_INVALIDARG, u"OrxQueryServer: no class identifier"};
        const auto entry = find_class(*clsid);
        if (!entry)
            throw Failure{
                REGDB_E_CLASSNOTREG,
                u"Class " + guid_text(*clsid) + u" is not registered in " + searched_registries()};
        automation::Bstr p, l, t;
        put_bstr(progid, entry->progid, p);
        put_bstr(library_path, entry->library, l);
        put_bstr(threading_model, entry->threading_model, t);
        if (progid) *progid = p.detach();
        if (library_path) *library_path = l.detach();
        if (threading_model) *threading_model = t.detach();
        return S_OK;
    });
}

HRESULT OrxRegistryPath(BSTR* path) {
    if (!path) return E_POINTER;
    *path = nullptr;
    return guarded([&]() -> HRESULT {
        *path = automation::Bstr(from_utf8(registry_file_path())).detach();
        return S_OK;
    });
}
