/*
 * Sets up a private PostgreSQL or MariaDB server in a temporary folder and stops it when its
 * object is destroyed. Each constructor makes the folders, gives them to the server's user,
 * initialises the data, starts the process on a free port and creates the `shop` database and
 * user. spawn_server forks the process and wait_until_answering polls it with the server's own
 * client, so a constructor returns only once statements can run. Those statements go through a
 * Unix socket in the data folder, while connection_string leads over TCP, where the password
 * counts.
 */
#include "database_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "cli_support.h"

namespace database_test {

namespace fs = std::filesystem;
using cli_test::Command;
using cli_test::Result;

namespace {

// A port that was free a moment ago on 127.0.0.1.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is still 0 from the initialisation, which makes the kernel choose a port;
    // getsockname then reads back which one. The socket is closed before the server binds, so the
    // callers must cope with losing the port in between.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    const int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Runs as `user` when this process is root (the servers refuse or mistrust root).
Result run_as(const std::string& user, std::vector<std::string> argv, int timeout_s = 60) {
    // Everything after "--" is the command itself, so its own options are not taken for runuser's.
    if (::geteuid() == 0) argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", user, "--"});
    Command c;
    c.argv = std::move(argv);
    c.env = cli_test::clean_environment();
    c.env["LC_ALL"] = "C.UTF-8";
    // The other user may not be allowed into the folder the test runs in; the root folder is open
    // to both.
    c.cwd = "/";
    c.timeout = std::chrono::seconds(timeout_s);
    return cli_test::run(c);
}

// Does nothing without root, as the server then runs as the user who made the folder. Only the
// folder itself changes hands, not its contents, so call it while the folder is still empty.
void give_to(const fs::path& dir, const std::string& user) {
    if (::geteuid() != 0) return;
    const passwd* pw = ::getpwnam(user.c_str());
    if (!pw) throw std::runtime_error("no user " + user);
    if (::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0)
        throw std::runtime_error("cannot give " + dir.string() + " to " + user);
}

// Turns a failed command into an exception that carries both output streams, so the test's message
// shows what the program said.
void must(const Result& r, const std::string& what) {
    if (r.status != 0)
        throw std::runtime_error(what + " failed (" + std::to_string(r.status) + "): " + r.out +
                                 r.err);
}

// Starts a server program as `user` when this process is root (else as this
// user), its output to `log`, in a clean environment. The server gets a
// signal (`on_parent_death`: a shutdown it handles cleanly) the moment the
// process that started it ends, however it ends: a test killed or aborted
// leaves no server behind. The signal is set after the change of user, which
// would clear it, and only a server that is still the test's child runs.
pid_t spawn_server(const std::string& user, std::vector<std::string> argv, const fs::path& log,
                   int on_parent_death) {
    uid_t uid = 0;
    gid_t gid = 0;
    const bool as_root = ::geteuid() == 0;
    // The user is looked up before the fork, because getpwnam may take locks or allocate memory,
    // which a child of a threaded process must not do.
    if (as_root) {
        const passwd* pw = ::getpwnam(user.c_str());
        if (!pw) throw std::runtime_error("no user " + user);
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    // execve wants a null-terminated array of pointers. They point into the strings of argv, so
    // argv must not change from here on; the array is built now because the child must not
    // allocate.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::string lc_all = "LC_ALL=C.UTF-8", path = "PATH=/usr/bin:/bin";
    char* env[] = {lc_all.data(), path.data(), nullptr};
    const std::string log_file = log.string();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot fork for " + argv[0]);
    if (pid > 0) return pid;
    // The child: only what is safe after fork.
    const int out = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // dup2 clears close-on-exec on the copies, so the server keeps 0, 1 and 2 while the two
    // originals close at execve.
    if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
        ::_exit(126);
    // The order matters: setuid comes last because it gives up the right to do the other three.
    // Without setgroups the server would keep root's supplementary groups.
    if (as_root && (::fchown(out, uid, gid) != 0 || ::setgroups(1, &gid) != 0 ||
                    ::setgid(gid) != 0 || ::setuid(uid) != 0))
        ::_exit(126);
    // If the parent ended before prctl took effect, no signal would ever come; the child then has
    // another parent than the one noted before the fork, and gives up. The kernel ties the signal
    // to the thread that forked, so that thread must outlive the server.
    if (::prctl(PR_SET_PDEATHSIG, on_parent_death) != 0 || ::getppid() != parent) ::_exit(126);
    ::close_range(3, ~0U, 0);
    ::execve(args[0], args.data(), env);
    ::_exit(127);
}

// Asks `answers` every `pause`, at most `tries` times, while the server `pid` runs: true once it
// answers, false when it ended first (pid is then -1), nullopt when it never answered.
std::optional<bool> wait_until_answering(pid_t& pid, const std::function<bool()>& answers,
                                         int tries, std::chrono::milliseconds pause) {
    for (int i = 0; i < tries; ++i) {
        if (answers()) return true;
        int status = 0;
        // WNOHANG returns 0 while the server runs. Once it has ended, this call also reaps it, and
        // pid becomes -1 so that no later stop signals a process that has been given the same
        // number.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        std::this_thread::sleep_for(pause);
    }
    return std::nullopt;
}

// Ends a server spawn_server started and waits for it.
void stop_server(pid_t pid, int signal) {
    // kill treats 0 and -1 as a whole group of processes or all it may reach, so a server that
    // never started or was already reaped must not get that far.
    if (pid <= 0) return;
    ::kill(pid, signal);
    int status = 0;
    // A signal that interrupts the wait does not end it: the server must be gone before its folder
    // is.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string postgresql_bin() {
    glob_t g{};
    std::string found;
    // glob sorts its matches, so the last one is taken when several versions are installed, last
    // in the order of text and not of numbers. With none, the result is empty.
    if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
        found = fs::path(g.gl_pathv[g.gl_pathc - 1]).parent_path().string();
    ::globfree(&g);
    return found;
}

// A final newline adds no row: "a\nb\n" gives a and b. An empty line between others is kept, as a
// row whose only value is empty.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

class PostgreSQL final : public Server {
  public:
    explicit PostgreSQL(const std::string& bin) : bin_(bin), port_(free_port()) {
        // Replaces the folder's mode with 0711: the server's user can pass through to its data
        // folder but cannot list this one.
        fs::permissions(tmp_.path(),
                        fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
        data_ = tmp_ / "data";
        fs::create_directory(data_);
        give_to(data_, "postgres");
        // Local connections are trusted, so psql needs no password on the socket; TCP connections,
        // the ones under test, must prove it.
        must(run_as("postgres", {bin_ + "/initdb", "-D", data_.string(), "-U", "postgres",
                                 "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync",
                                 "--encoding=UTF8", "--locale=C.UTF-8"}),
             "initdb");
        // The port was free a moment ago; another test may take it first: try another.
        for (int attempt = 1;; ++attempt) {
            if (start_server()) break;
            const std::string log = cli_test::read_file(data_ / "log");
            // Only a port already taken is worth another try, with five starts at most; any other
            // early end is reported at once with the log.
            if (attempt == 5 || log.find("already in use") == std::string::npos)
                throw std::runtime_error("postgres did not start: " + log);
            port_ = free_port();
        }
        sql(std::string("CREATE ROLE shop LOGIN PASSWORD '") + kDatabasePassword + "'");
        // A call of its own: psql sends one -c string as one transaction, and CREATE DATABASE
        // refuses to run inside one.
        sql("CREATE DATABASE shop OWNER shop");
        created_ = true;
    }
    // A fast shutdown: the clients are sent away, the server ends at once.
    ~PostgreSQL() override { stop_server(pid_, SIGINT); }
    int pid() const override { return pid_; }
    std::string name() const override { return "PostgreSQL"; }
    std::string connection_string() const override {
        return "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" + std::to_string(port_) +
               ";Database=shop;Uid=shop";
    }
    int port() const override { return port_; }
    void sql(const std::string& statements) const override {
        must(psql({"-c", statements}), "psql");
    }
    std::vector<std::string> rows(const std::string& query) const override {
        // Unaligned rows without headings, with NULL spelled out so that it differs from an empty
        // text: SO2, '' and NULL give "SO2||NULL".
        const Result r = psql({"-At", "-F", "|", "-P", "null=NULL", "-c", query});
        must(r, "psql");
        return split_lines(r.out);
    }

  private:
    // Starts postgres on port_; false when it ended before it answered.
    bool start_server() {
        // The data is thrown away, so the settings trade crash safety for speed. The socket lies
        // in the data folder, out of the way of other servers.
        pid_ = spawn_server("postgres",
                            {bin_ + "/postgres", "-D", data_.string(), "-c", "fsync=off", "-c",
                             "full_page_writes=off", "-k", data_.string(), "-p",
                             std::to_string(port_), "-h", "127.0.0.1"},
                            data_ / "log", SIGINT);
        // The condition asks whether there is an answer, not whether it is true: a server that
        // ended early gives false and is returned as such, and only silence reaches the throw. 600
        // pauses of 50 ms make the half minute.
        if (const auto up = wait_until_answering(
                pid_,
                [&] {
                    return psql({"-c", "SELECT 1"}).status == 0;
                },
                600, std::chrono::milliseconds(50)))
            return *up;
        throw std::runtime_error("postgres did not answer in half a minute: " +
                                 cli_test::read_file(data_ / "log"));
    }

    Result psql(std::vector<std::string> args) const {
        // The numbers below count in this list: 10 is the value of -U and 12 that of -d. An option
        // added before them shifts both.
        std::vector<std::string> argv{bin_ + "/psql",
                                      "-X",
                                      "-q",
                                      "-v",
                                      "ON_ERROR_STOP=1",
                                      "-h",
                                      data_.string(),
                                      "-p",
                                      std::to_string(port_),
                                      "-U",
                                      "postgres",
                                      "-d",
                                      "shop"};
        argv.insert(argv.end(), args.begin(), args.end());
        // The database may not exist yet: the first statements run on postgres.
        if (!created_)
            argv[12] = "postgres";
        else
            argv[10] = "shop";  // tables the shop user owns
        return run_as("postgres", argv);
    }
    // Members go after the destructor's body, so the folder outlives the server that writes in it.
    cli_test::TempDir tmp_;
    std::string bin_;
    fs::path data_;
    int port_;
    pid_t pid_ = -1;
    mutable bool created_ = false;
};

class MariaDB final : public Server {
  public:
    MariaDB() : port_(free_port()) {
        fs::permissions(tmp_.path(),
                        fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
        data_ = tmp_ / "data";
        fs::create_directory(data_);
        give_to(data_, "mysql");
        // A temporary folder of its own: servers set up side by side in the
        // shared /tmp removed each other's temporary tables.
        tmpdir_ = tmp_ / "tmp";
        fs::create_directory(tmpdir_);
        give_to(tmpdir_, "mysql");
        socket_ = (data_ / "sock").string();
        // --no-defaults has to come first to count. The normal method lets root in over the socket
        // without a password, whichever system user runs the client.
        must(run_as("mysql",
                    {"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + data_.string(),
                     "--tmpdir=" + tmpdir_.string(), "--user=mysql",
                     "--auth-root-authentication-method=normal", "--skip-test-db"}),
             "mariadb-install-db");
        // The port was free a moment ago; another test may take it first: try another.
        for (int attempt = 1;; ++attempt) {
            if (start_server()) break;
            const std::string log = cli_test::read_file(data_ / "error.log");
            if (attempt == 5 || log.find("Address already in use") == std::string::npos)
                throw std::runtime_error("mariadbd did not start: " + log);
            port_ = free_port();
        }
        sql(std::string("CREATE DATABASE shop CHARACTER SET utf8mb4; CREATE USER "
                        "'shop'@'127.0.0.1' IDENTIFIED BY '") +
            kDatabasePassword + "'; GRANT ALL ON shop.* TO 'shop'@'127.0.0.1';");
    }
    ~MariaDB() override { stop_server(pid_, SIGTERM); }
    int pid() const override { return pid_; }
    std::string name() const override { return "MariaDB"; }
    std::string connection_string() const override {
        return "Driver={MariaDB Unicode};Server=127.0.0.1;Port=" + std::to_string(port_) +
               ";Database=shop;Uid=shop";
    }
    int port() const override { return port_; }
    void sql(const std::string& statements) const override {
        must(client({"-e", statements}), "mariadb");
    }
    std::vector<std::string> rows(const std::string& query) const override {
        const Result r = client({"-N", "-B", "-e", query});
        must(r, "mariadb");
        std::vector<std::string> out = split_lines(r.out);
        // In batch mode the client separates values with tabs and writes a tab inside a value as
        // \t, so each real tab here is a separator.
        for (auto& line : out)
            for (char& c : line)
                if (c == '\t') c = '|';
        return out;
    }

  private:
    // Starts mariadbd on port_; false when it ended before it answered.
    bool start_server() {
        std::vector<std::string> argv{"/usr/sbin/mariadbd",
                                      "--no-defaults",
                                      "--datadir=" + data_.string(),
                                      "--tmpdir=" + tmpdir_.string(),
                                      "--socket=" + socket_,
                                      "--port=" + std::to_string(port_),
                                      "--bind-address=127.0.0.1",
                                      "--log-error=" + (data_ / "error.log").string(),
                                      "--pid-file=" + (data_ / "pid").string(),
                                      "--innodb-flush-log-at-trx-commit=0",
                                      "--skip-log-bin"};
        // The log of the start itself; the server's own goes to error.log.
        pid_ = spawn_server("mysql", argv, tmp_ / "mariadbd.out", SIGTERM);
        // As for PostgreSQL, false is an answer too and only silence throws; 600 pauses of 100 ms
        // make the minute.
        if (const auto up = wait_until_answering(
                pid_,
                [&] {
                    return client({"-e", "SELECT 1"}).status == 0;
                },
                600, std::chrono::milliseconds(100)))
            return *up;
        throw std::runtime_error("mariadbd did not answer in a minute: " +
                                 cli_test::read_file(data_ / "error.log"));
    }

    Result client(std::vector<std::string> args) const {
        std::vector<std::string> argv{"/usr/bin/mariadb",
                                      "--no-defaults",
                                      "-S",
                                      socket_,
                                      "-uroot",
                                      "--default-character-set=utf8mb4"};
        // Naming a database that does not exist would make the login fail, so the first probes and
        // the creating statements go without one.
        if (created_) argv.push_back("shop");
        argv.insert(argv.end(), args.begin(), args.end());
        Command c;
        c.argv = argv;
        c.env = cli_test::clean_environment();
        c.timeout = std::chrono::seconds(30);
        Result r = cli_test::run(c);
        // Exactly "-e" and its statements, with the match at position 0: the SELECT 1 probes leave
        // the flag alone, and a failed creation does too.
        if (r.status == 0 && !created_ && args.size() == 2 &&
            args[1].rfind("CREATE DATABASE", 0) == 0)
            created_ = true;
        return r;
    }
    cli_test::TempDir tmp_;
    fs::path data_, tmpdir_;
    std::string socket_;
    int port_;
    pid_t pid_ = -1;
    // Mutable because client, a const method, sets it after the creation succeeds.
    mutable bool created_ = false;
};

}  // namespace

std::unique_ptr<Server> start_postgresql(std::string& why) {
    const std::string bin = postgresql_bin();
    // Missing programs or a missing driver give nullptr and a reason, which the fixture can turn
    // into a skip; once they are found, a server that will not start throws instead.
    if (bin.empty() || !fs::exists("/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so")) {
        why =
            "PostgreSQL or its ODBC driver is not installed (./run setup installs postgresql "
            "and odbc-postgresql)";
        return nullptr;
    }
    return std::make_unique<PostgreSQL>(bin);
}

std::unique_ptr<Server> start_mariadb(std::string& why) {
    if (!fs::exists("/usr/sbin/mariadbd") || !fs::exists("/usr/bin/mariadb-install-db") ||
        !fs::exists("/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so")) {
        why =
            "MariaDB or its ODBC driver is not installed (./run setup installs mariadb-server "
            "and odbc-mariadb)";
        return nullptr;
    }
    return std::make_unique<MariaDB>();
}

}  // namespace database_test
