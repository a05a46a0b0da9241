// Helpers for the tests that run bridge-sandbox (and the bridge command) as real processes and
// talk to them over real HTTP on loopback: temporary folders, child processes, a minimal HTTP
// client and a look into the sandbox's SQLite database.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace sandbox_test {

namespace fs = std::filesystem;

// The folder where the build puts its programs (bridge-sandbox, bridge), and the build folder.
inline fs::path program_dir() {
#ifdef ORLIVEX_BIN_DIR
    return ORLIVEX_BIN_DIR;
#else
    return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}
inline fs::path build_dir() {
#ifdef ORLIVEX_BINARY_DIR
    return ORLIVEX_BINARY_DIR;
#else
    return program_dir().parent_path();
#endif
}

// The source tree.
inline fs::path source_dir() {
#ifdef ORLIVEX_SOURCE_DIR
    return ORLIVEX_SOURCE_DIR;
#endif
    if (const char* data = std::getenv("ORLIVEX_TEST_DATA"); data != nullptr && *data != '\0') {
        fs::path root = fs::path(data).parent_path().parent_path();
        if (fs::exists(root / "run")) return root;
    }
    std::ifstream cache(build_dir() / "CMakeCache.txt");
    std::string line;
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    while (std::getline(cache, line)) {
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    }
    throw std::runtime_error("cannot find the source tree");
}

inline std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "orlivex-sandbox-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

// The environment of this process with `changes` applied (an empty value removes the variable).
inline std::vector<std::string> environment_with(
    const std::map<std::string, std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (changes.count(name) == 0) env.push_back(entry);
    }
    for (const auto& [name, value] : changes) {
        if (!value.empty()) env.push_back(std::string(name).append("=").append(value));
    }
    return env;
}

// Starts `argv` with standard input from `stdin_file` (or /dev/null), standard output to a pipe
// (when `out_pipe` is given) or `out_file`, and standard error to `err_file`. Returns the pid.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const fs::path& out_file, const fs::path& err_file, int* out_pipe = nullptr,
                   const fs::path& stdin_file = "/dev/null", const fs::path& cwd = {}) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdin_file.c_str(), O_RDONLY, 0);
    int fds[2] = {-1, -1};
    if (out_pipe != nullptr) {
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (out_pipe != nullptr) {
        ::close(fds[1]);
        *out_pipe = fds[0];
    }
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

inline int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

struct RunResult {
    int status = -1;
    std::string out, err;
};

// Runs a program to its end.
inline RunResult run(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env_changes = {},
                     const fs::path& cwd = {}, const fs::path& stdin_file = "/dev/null") {
    TempDir io;
    const pid_t pid = spawn(argv, environment_with(env_changes), io / "out", io / "err", nullptr,
                            stdin_file, cwd);
    RunResult r;
    r.status = wait_status(pid);
    r.out = read_text(io / "out");
    r.err = read_text(io / "err");
    return r;
}

inline std::string sandbox_program() { return (program_dir() / "bridge-sandbox").string(); }
inline std::string bridge_program() {
#ifdef ORLIVEX_BRIDGE_CLI
    return ORLIVEX_BRIDGE_CLI;
#else
    return (program_dir() / "bridge").string();
#endif
}

// The environment of a `bridge` run that touches nothing of the user's: its
// registry, drive and journal under `tmp`, no password from the environment,
// the C locale, and loopback reached without a proxy.
inline std::map<std::string, std::string> isolated_bridge_environment(const fs::path& tmp) {
    return {{"ORLIVEX_REGISTRY", (tmp / "registry").string()},
            {"ORLIVEX_DRIVE_C", (tmp / "drive_c").string()},
            {"XDG_STATE_HOME", (tmp / "state").string()},
            {"ORLIVEX_PASSWORD", ""},
            {"LC_ALL", "C"},
            {"NO_PROXY", "127.0.0.1"},
            {"no_proxy", "127.0.0.1"}};
}

// Runs an SQL script on a SQLite file; returns SQLite's message, empty when it ran.
inline std::string execute_sql(const fs::path& db, const std::string& sql) {
    sqlite3* handle = nullptr;
    if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK) {
        const std::string why = handle ? sqlite3_errmsg(handle) : "cannot open " + db.string();
        sqlite3_close(handle);
        return why.empty() ? "cannot open " + db.string() : why;
    }
    char* error = nullptr;
    const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
    std::string why = rc == SQLITE_OK ? "" : (error ? error : sqlite3_errmsg(handle));
    if (rc != SQLITE_OK && why.empty()) why = "SQLite error " + std::to_string(rc);
    sqlite3_free(error);
    sqlite3_close(handle);
    return why;
}

// Adds an account to a sandbox database, the password given through a file.
inline void add_merchant(const fs::path& db, const std::string& merchant, const std::string& user,
                         const std::string& password) {
    TempDir tmp;
    write_text(tmp / "pw", password + "\n");
    const RunResult r = run({sandbox_program(), "add-merchant", "--db", db.string(), "--merchant",
                             merchant, "--user", user, "--password-file", (tmp / "pw").string()});
    if (r.status != 0) throw std::runtime_error("add-merchant failed: " + r.err);
}

inline void seed(const fs::path& db, const std::string& kind, const std::string& merchant,
                 int count, const std::string& company = {}) {
    std::vector<std::string> argv{sandbox_program(),    "seed",       kind,     "--db",
                                  db.string(),          "--merchant", merchant, "--count",
                                  std::to_string(count)};
    if (!company.empty()) {
        argv.push_back("--company");
        argv.push_back(company);
    }
    const RunResult r = run(argv);
    if (r.status != 0) throw std::runtime_error("seed failed: " + r.err);
}

// A running bridge-sandbox on a free loopback port; stopped with SIGTERM when destroyed.
class Sandbox {
  public:
    explicit Sandbox(const fs::path& db, std::vector<std::string> extra = {})
        : log_(db.string() + ".log") {
        std::vector<std::string> argv{sandbox_program(), "serve", "--port", "0", "--db",
                                      db.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        int out = -1;
        pid_ = spawn(argv, environment_with({}), {}, log_, &out);
        first_line_ = read_line(out, std::chrono::seconds(30));
        ::close(out);
        const std::string prefix = "listening on http://127.0.0.1:";
        if (first_line_.rfind(prefix, 0) != 0) {
            stop();
            throw std::runtime_error("bridge-sandbox did not start: '" + first_line_ + "' " +
                                     log());
        }
        port_ = std::stoi(first_line_.substr(prefix.size()));
    }
    ~Sandbox() { stop(); }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    const std::string& first_line() const { return first_line_; }
    std::string log() const { return read_text(log_); }
    pid_t pid() const { return pid_; }

    // Sends `sig` and waits for the exit; returns the exit status (128 + signal when killed).
    int stop(int sig = SIGTERM) {
        if (pid_ <= 0) return status_;
        ::kill(pid_, sig);
        status_ = wait_status(pid_);
        pid_ = -1;
        return status_;
    }

  private:
    static std::string read_line(int fd, std::chrono::seconds limit) {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char c;
            const ssize_t n = ::read(fd, &c, 1);
            if (n <= 0 || c == '\n') break;
            line += c;
        }
        return line;
    }

    fs::path log_;
    pid_t pid_ = -1;
    int status_ = -1;
    int port_ = 0;
    std::string first_line_;
};

struct HttpReply {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;

    // "sandbox_session=TOKEN" from the reply's Set-Cookie, or "" when it sets none.
    std::string session_cookie() const {
        auto [first, last] = headers.equal_range("set-cookie");
        for (auto it = first; it != last; ++it) {
            const std::string& v = it->second;
            if (v.rfind("sandbox_session=", 0) == 0) return v.substr(0, v.find(';'));
        }
        return {};
    }
};

// A reply as it came off the wire: status line, headers, then the body (as sent; the sandbox
// sends a length, never chunks). An empty HttpReply when no header block arrived.
inline HttpReply parse_reply(const std::string& raw) {
    HttpReply reply;
    const std::size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return reply;
    std::istringstream head(raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    if (line.size() > 12) reply.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers.emplace(name, value);
    }
    reply.body = raw.substr(head_end + 4);
    return reply;
}

// Connects the socket `fd` to the sandbox at 127.0.0.1:port; closes it and throws when that fails.
inline void connect_loopback(int fd, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect to the sandbox");
    }
}

// One HTTP/1.1 POST to 127.0.0.1:port, on a connection of its own. Gives up on a reply that
// stalls for a minute (an empty HttpReply), so that a hung server fails a test instead of
// hanging it.
inline HttpReply post(int port, const std::string& target, const std::string& body,
                      const std::string& cookie = {}, const std::string& method = "POST") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect_loopback(fd, port);
    const timeval stall{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
    std::string request = method + " " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: text/xml;charset=utf-8\r\nConnection: close\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n";
    if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
    request += "\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return parse_reply(raw);
}

// The text of the first <name>...</name> in `xml` (no nesting), or nullopt.
inline std::optional<std::string> element_text(const std::string& xml, const std::string& name) {
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    const std::size_t a = xml.find(open);
    if (a == std::string::npos) return std::nullopt;
    const std::size_t b = xml.find(close, a);
    if (b == std::string::npos) return std::nullopt;
    return xml.substr(a + open.size(), b - a - open.size());
}

inline int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos;
         p = text.find(what, p + what.size()))
        ++n;
    return n;
}

// All rows of a query on a database, every value as text ("NULL" for Null).
inline std::vector<std::vector<std::string>> query(const fs::path& db, const std::string& sql) {
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(handle);
        throw std::runtime_error("cannot open " + db.string());
    }
    sqlite3_busy_timeout(handle, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        const std::string why = sqlite3_errmsg(handle);
        sqlite3_close(handle);
        throw std::runtime_error("query failed: " + why + ": " + sql);
    }
    std::vector<std::vector<std::string>> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string>& row = rows.emplace_back();
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            row.push_back(t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
                            : "NULL");
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(handle);
    return rows;
}

inline std::string login_document(const std::string& user, const std::string& password,
                                  const std::string& merchant) {
    return "<ENVELOPE><REQUEST><LOGIN><USER>" + user + "</USER><PASSWORD>" + password +
           "</PASSWORD><MERCH>" + merchant + "</MERCH></LOGIN></REQUEST></ENVELOPE>";
}

// The set-up of a test that runs `bridge` against a sandbox of its own: the merchant M100 with the
// user clerk and `password`, that password in the file `password_file` of the test's folder, and
// `bridge` registered in an environment kept in that folder. `Base`: ::testing::Test or a
// parameterised test.
template <class Base = ::testing::Test>
class BridgeAndSandbox : public Base {
  protected:
    void start(const std::string& password, const std::string& password_file) {
        sandbox_db_ = tmp_ / "sandbox.db";
        add_merchant(sandbox_db_, "M100", "clerk", password);
        sandbox_ = std::make_unique<Sandbox>(sandbox_db_);
        write_text(tmp_ / password_file, password + "\n");
        env_ = isolated_bridge_environment(tmp_.path());
        const RunResult reg = bridge({"register"});
        ASSERT_EQ(reg.status, 0) << reg.err;
    }

    // `bridge` with these arguments, in `cwd` (default: the test's folder).
    RunResult bridge(std::vector<std::string> args, const fs::path& cwd = {}) {
        args.insert(args.begin(), bridge_program());
        return run(args, env_, cwd.empty() ? tmp_.path() : cwd);
    }

    TempDir tmp_;
    fs::path sandbox_db_;
    std::unique_ptr<Sandbox> sandbox_;
    std::map<std::string, std::string> env_;
};

}  // namespace sandbox_test
