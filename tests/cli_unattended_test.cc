// `bridge` run as a timer runs it, against bridge-sandbox over real HTTP on loopback: no
// delivery is ever hidden from the shop's importer, each output of a delivery has its own state,
// the journal is private whatever the umask, outputs are written where they point, and -v and
// --trace show the exchange without the password.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sandbox_support.h"

namespace sandbox_test {
namespace {

using Json = nlohmann::json;
using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kPassword = "unattended-Pa55-9c1e";

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sets the umask for the scope of a test (the runs it starts inherit it).
class Umask {
  public:
    explicit Umask(mode_t mask) : before_(umask(mask)) {}
    ~Umask() { umask(before_); }

  private:
    mode_t before_;
};

class Unattended : public BridgeAndSandbox<> {
  protected:
    void SetUp() override {
        start(kPassword, "right.pw");
        // As the manual says to keep it: one that others can read is warned about.
        fs::permissions(tmp_ / "right.pw", fs::perms::owner_read | fs::perms::owner_write);
    }

    // A new sandbox, empty but for the merchant (its orders are numbered from 1 again).
    void fresh_sandbox() {
        sandbox_.reset();
        fs::remove(sandbox_db_);
        add_merchant(sandbox_db_, "M100", "clerk", kPassword);
        sandbox_ = std::make_unique<Sandbox>(sandbox_db_);
    }

    // A profile for the sandbox with these [pull] lines.
    fs::path profile(const std::string& pull, const std::string& server_extra = {}) {
        const std::string text = "[server]\nurl = " + sandbox_->url() +
                                 "\nmerchant = M100\ncompany = ACME\nuser = clerk\n"
                                 "password-file = right.pw\n" +
                                 server_extra + "\n[pull]\n" + pull;
        write_text(tmp_ / "shop.profile", text);
        return tmp_ / "shop.profile";
    }

    RunResult pull(const std::string& kind, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"pull", kind, "--profile",
                                         (tmp_ / "shop.profile").string()};
        args.insert(args.end(), more.begin(), more.end());
        return bridge(args);
    }

    fs::path journal_folder() const { return tmp_ / "state" / "orlivex"; }
    fs::path only_journal() const {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(journal_folder()))
            if (e.path().extension() == ".journal") found.push_back(e.path());
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? fs::path() : found.front();
    }
};

std::vector<std::string> order_numbers(const std::string& text) {
    std::vector<std::string> out;
    const std::regex number("SO0000\\d\\d");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), number);
         it != std::sregex_iterator(); ++it)
        out.push_back(it->str());
    return out;
}

// ---- Outputs that never drop a delivery ------------------------------------------------------

TEST_F(Unattended, TwoPullsIntoAFolderGiveTwoCompleteFiles) {
    profile("orders = in/\n");  // ending in '/': created
    seed(sandbox_db_, "orders", "M100", 3, "ACME");
    RunResult r = pull("orders");
    ASSERT_EQ(r.status, 0) << r.err;
    seed(sandbox_db_, "orders", "M100", 2, "ACME");
    r = pull("orders");
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(tmp_ / "in")) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 2u) << "no temporary file is left beside them";
    const std::regex name("orders-\\d{8}T\\d{6}Z-([12])\\.csv");
    std::smatch m;
    const std::string first = files[0].filename().string(), second = files[1].filename().string();
    ASSERT_TRUE(std::regex_match(first, m, name)) << first;
    EXPECT_EQ(m[1], "1");
    ASSERT_TRUE(std::regex_match(second, m, name)) << second;
    EXPECT_EQ(m[1], "2");
    for (const auto& [file, numbers] : std::vector<std::pair<fs::path, std::vector<std::string>>>{
             {files[0], {"SO000001", "SO000002", "SO000003"}},
             {files[1], {"SO000004", "SO000005"}}}) {
        const std::string csv = read_text(file);
        EXPECT_EQ(csv.rfind("ORDERNO,DATE,CUSTID,ITEM,QTY,RATE,AMT\r\n", 0), 0u) << csv;
        EXPECT_EQ(order_numbers(csv), numbers) << csv;
    }
    EXPECT_NE(r.out.find((tmp_ / "in" / second).string()), std::string::npos) << r.out;

    // In JSON, by the profile's format.
    profile("orders = in/\norders.format = json\n");
    seed(sandbox_db_, "orders", "M100", 1, "ACME");
    ASSERT_EQ(pull("orders").status, 0);
    bool found = false;
    for (const auto& e : fs::directory_iterator(tmp_ / "in"))
        if (e.path().extension() == ".json") {
            found = true;
            EXPECT_EQ(Json::parse(read_text(e.path())).size(), 1u);
            EXPECT_TRUE(std::regex_match(e.path().filename().string(),
                                         std::regex("orders-\\d{8}T\\d{6}Z-3\\.json")));
        }
    EXPECT_TRUE(found);
}

// A file the importer has not taken keeps every delivery's records: CSV under one header that new
// columns extend, JSON as one array.
TEST_F(Unattended, TwoPullsIntoOneFileNotTakenKeepBothDeliveries) {
    struct Case {
        const char* file;
        std::function<void(const std::string&)> check;
    };
    const std::vector<Case> cases = {
        {"orders.csv",
         [](const std::string& text) {
             EXPECT_EQ(occurrences(text, "ORDERNO,"), 1) << "one header\n" << text;
             EXPECT_EQ(order_numbers(text),
                       (std::vector<std::string>{"SO000001", "SO000002", "SO000003", "SO000004",
                                                 "SO000005"}))
                 << text;
         }},
        {"orders.json",
         [](const std::string& text) {
             const Json all = Json::parse(text);
             ASSERT_TRUE(all.is_array());
             std::vector<std::string> numbers;
             for (const auto& o : all) numbers.push_back(o["ORDERNO"]);
             EXPECT_EQ(numbers, (std::vector<std::string>{"SO000001", "SO000002", "SO000003",
                                                          "SO000004", "SO000005"}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        fresh_sandbox();  // each case's orders numbered from 1
        profile(std::string("orders = ") + c.file + "\n");
        seed(sandbox_db_, "orders", "M100", 3, "ACME");
        ASSERT_EQ(pull("orders").status, 0);
        seed(sandbox_db_, "orders", "M100", 2, "ACME");
        const RunResult r = pull("orders");
        ASSERT_EQ(r.status, 0) << r.err;
        c.check(read_text(tmp_ / c.file));
    }

    // Columns the file lacks extend its header; the records it held get empty values there,
    // and those the new records lack stay empty.
    fresh_sandbox();
    profile("orders = kept.csv\n");
    write_text(tmp_ / "kept.csv", "ORDERNO,NOTE\r\nX-1,\"by phone, twice\"\r\n");
    seed(sandbox_db_, "orders", "M100", 1, "ACME");
    chmod((tmp_ / "kept.csv").c_str(), 0640);
    const RunResult r = pull("orders");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string csv = read_text(tmp_ / "kept.csv");
    EXPECT_EQ(csv.substr(0, csv.find("\r\n")), "ORDERNO,NOTE,DATE,CUSTID,ITEM,QTY,RATE,AMT") << csv;
    EXPECT_NE(csv.find("\r\nX-1,\"by phone, twice\",,,,,,\r\n"), std::string::npos) << csv;
    EXPECT_TRUE(std::regex_search(csv, std::regex("\r\nSO000001,,[^,\r\n]+,"))) << csv;
    EXPECT_EQ(mode_of(tmp_ / "kept.csv"), 0640u) << "the file keeps its mode";
}

// A delivery whose second output fails is NOT WRITTEN OUT for that output, and every later run
// says so (stderr and --json) until it is exported.
TEST_F(Unattended, ADeliveryWhoseSecondOutputFailedIsWarnedAboutUntilExported) {
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open((tmp_ / "shop.db").c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h, "CREATE TABLE web_orders (ORDERNO TEXT CHECK (ORDERNO IS NULL))",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(h);
    }
    profile("orders = orders.csv\norders.into = web_orders\ndatabase = shop.db\n");
    seed(sandbox_db_, "orders", "M100", 2, "ACME");
    RunResult r = pull("orders");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(order_numbers(read_text(tmp_ / "orders.csv")),
              (std::vector<std::string>{"SO000001", "SO000002"}));

    r = bridge({"journal", "list", "--profile", (tmp_ / "shop.profile").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string table = "table web_orders of " + (tmp_ / "shop.db").string();
    EXPECT_NE(r.out.find("orders          2  " + (tmp_ / "orders.csv").string() + ", " + table +
                         ": NOT WRITTEN OUT"),
              std::string::npos)
        << r.out;
    r = bridge({"--json", "journal", "list", "--profile", (tmp_ / "shop.profile").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        Json::parse(r.out)["deliveries"][0]["outputs"],
        Json::parse(R"([{"output": ")" + (tmp_ / "orders.csv").string() +
                    R"(", "written": true, "written_as": ")" + (tmp_ / "orders.csv").string() +
                    R"("}, {"output": ")" + table + R"(", "written": false}])"));

    // The next runs, whatever they do, warn: on stderr, and in the JSON result; and each
    // ends 3 (waiting), so that a timer's failure alarm fires every time until it is settled.
    const std::string warning = "delivery 1 (2 orders) was never written to " + table;
    for (int run = 0; run < 2; ++run) {
        r = bridge({"--json", "pull", "payments", "--profile", (tmp_ / "shop.profile").string(),
                    "--out", "payments.json"});
        ASSERT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
        const Json result = Json::parse(r.out);
        ASSERT_EQ(result["not_written_out"].size(), 1u) << r.out;
        EXPECT_EQ(result["not_written_out"][0]["delivery"], 1);
        EXPECT_EQ(result["not_written_out"][0]["output"], table);
        const std::string command = result["not_written_out"][0]["export"];
        EXPECT_NE(command.find("--into web_orders --database " + (tmp_ / "shop.db").string()),
                  std::string::npos)
            << command;
    }

    // Once the table takes them, the export settles it and the warnings stop.
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open((tmp_ / "shop.db").c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h, "DROP TABLE web_orders", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(h);
    }
    r = bridge({"journal", "export", "1", "--profile", (tmp_ / "shop.profile").string(), "--into",
                "web_orders", "--database", (tmp_ / "shop.db").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    r = bridge({"--json", "pull", "payments", "--profile", (tmp_ / "shop.profile").string(),
                "--out", "payments.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("never written"), std::string::npos) << r.err;
    EXPECT_EQ(Json::parse(r.out)["not_written_out"], Json::array());

    // The file the importer has not taken holds the delivery already: adding it again would
    // give the importer every order twice, so it takes --again.
    const std::vector<std::string> export_to_file = {"journal",
                                                     "export",
                                                     "1",
                                                     "--profile",
                                                     (tmp_ / "shop.profile").string(),
                                                     "--out",
                                                     (tmp_ / "orders.csv").string()};
    r = bridge(export_to_file);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("was already added to " + (tmp_ / "orders.csv").string()),
              std::string::npos)
        << r.err;
    EXPECT_EQ(order_numbers(read_text(tmp_ / "orders.csv")).size(), 2u);
    fs::remove(tmp_ / "orders.csv");  // taken by the importer: written anew
    r = bridge(export_to_file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(order_numbers(read_text(tmp_ / "orders.csv")),
              (std::vector<std::string>{"SO000001", "SO000002"}));
}

// ---- Private state ---------------------------------------------------------------------------

TEST_F(Unattended, TheJournalIsPrivateWhateverTheUmask) {
    const Umask open_to_all(0);
    profile("orders = orders.csv\n");
    seed(sandbox_db_, "orders", "M100", 1, "ACME");
    RunResult r = pull("orders");
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path journal = only_journal();
    EXPECT_EQ(mode_of(tmp_ / "state"), 0700u) << "the state folder the tool made";
    EXPECT_EQ(mode_of(journal_folder()), 0700u);
    EXPECT_EQ(mode_of(journal), 0600u);
    EXPECT_EQ(mode_of(fs::path(journal.string() + ".lock")), 0600u);
    EXPECT_EQ(r.err.find("can be read by other users"), std::string::npos) << r.err;
    // The files SQLite keeps beside an open journal take its mode.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(journal.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, "SELECT count(*) FROM deliveries", nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (const char* suffix : {"-wal", "-shm"}) {
        const fs::path beside = journal.string() + suffix;
        ASSERT_TRUE(fs::exists(beside)) << beside;
        EXPECT_EQ(mode_of(beside), 0600u) << beside;
    }
    sqlite3_close(h);

    // A journal and a folder left open to others by an older version: the journal is made
    // private, the folder warned about once per run.
    chmod(journal_folder().c_str(), 0755);
    chmod(journal.c_str(), 0644);
    r = pull("payments", {"--out", "payments.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(occurrences(r.err, "the journal folder " + journal_folder().string() +
                                     " (mode 0755) can be read by other users"),
              1)
        << r.err;
    EXPECT_EQ(mode_of(journal), 0600u);

    // The dry run's documents too.
    const fs::path capture = tmp_ / "dry" / "run";
    r = bridge({"sync", "--profile", (tmp_ / "shop.profile").string(), "--dry-run", "--capture-dir",
                capture.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of(tmp_ / "dry"), 0700u);
    EXPECT_EQ(mode_of(capture), 0700u);
}

// Another user's journal folder or file, or a link planted beside the journal:
// refused before anything is fetched, naming whose it is; nothing it points at
// is changed. (Giving a file to another user takes root, as under CI.)
TEST_F(Unattended, AnotherUsersJournalFolderOrAPlantedLinkIsRefusedBeforeAnythingIsFetched) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
    const uid_t nobody = 65534;
    profile("orders = orders.csv\n");
    seed(sandbox_db_, "orders", "M100", 1, "ACME");
    ASSERT_EQ(pull("orders").status, 0);
    const fs::path journal = only_journal();
    const fs::path victim = tmp_ / "victim";
    write_text(victim, "a file of someone else's\n");
    chmod(victim.c_str(), 0644);
    struct Case {
        std::string name;
        std::function<void()> plant, remove;
        std::string expected;
    };
    const Case cases[] = {
        {"the folder, made by another user and open to all",
         [&] {
             ASSERT_EQ(chown(journal_folder().c_str(), nobody, nobody), 0);
             chmod(journal_folder().c_str(), 0777);
         },
         [&] { ASSERT_EQ(chown(journal_folder().c_str(), 0, 0), 0); },
         "the folder " + journal_folder().string() + " belongs to user nobody (uid 65534)"},
        {"the journal file", [&] { ASSERT_EQ(chown(journal.c_str(), nobody, nobody), 0); },
         [&] { ASSERT_EQ(chown(journal.c_str(), 0, 0), 0); },
         journal.string() + " belongs to user nobody (uid 65534)"},
        {"a -wal link to another file",
         [&] { fs::create_symlink(victim, journal.string() + "-wal"); },
         [&] { fs::remove(journal.string() + "-wal"); },
         journal.string() + "-wal is a symbolic link"},
        {"a lock link to another file",
         [&] {
             fs::remove(journal.string() + ".lock");
             fs::create_symlink(victim, journal.string() + ".lock");
         },
         [&] { fs::remove(journal.string() + ".lock"); },
         journal.string() + ".lock is a symbolic link"},
    };
    for (const Case& c : cases) {
        seed(sandbox_db_, "orders", "M100", 1, "ACME");
        c.plant();
        const RunResult r = pull("orders");
        c.remove();
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_EQ(query(sandbox_db_, "SELECT count(*) FROM orders WHERE delivered_at IS NULL"),
                  (Rows{{"1"}}))
            << c.name << ": nothing is fetched";
        EXPECT_EQ(mode_of(victim), 0644u) << c.name;
        EXPECT_EQ(read_text(victim), "a file of someone else's\n") << c.name;
        // The user's own again: the order is fetched.
        const RunResult again = pull("orders");
        EXPECT_EQ(again.status, 0) << c.name << "\n" << again.err;
    }
    EXPECT_EQ(mode_of(journal_folder()), 0700u) << "the user's own folder is made private";
}

// The process's file-size limit (ulimit -f): a run whose journal could not
// keep the largest reply stops before it fetches; a write past the limit is an
// error like a full disk, never the end of the process (SIGXFSZ, exit 153).
TEST_F(Unattended, AFileSizeLimitIsAnErrorBeforeTheFetchOrAtTheWriteNeverASignal) {
    profile("");
    seed(sandbox_db_, "orders", "M100", 2000, "ACME");  // its CSV: more than 100,000 bytes
    ASSERT_EQ(pull("orders", {"--out", "first.csv"}).status, 0);
    const std::string profile_file = (tmp_ / "shop.profile").string();
    struct Case {
        std::string name;
        std::string limit;  // bytes
        std::vector<std::string> args;
        std::string expected;
    };
    const Case cases[] = {
        {"a pull",
         "102400",
         {"pull", "orders", "--profile", profile_file, "--out", "orders.csv"},
         "the file-size limit of this process (ulimit -f) is 102400 bytes, too small for the "
         "journal"},
        {"an export whose file passes the limit",
         "100000",
         {"journal", "export", "1", "--again", "--profile", profile_file, "--out", "big.csv"},
         "File too large"},
        {"an export whose note in the journal passes the limit",
         "2000",
         {"journal", "export", "2", "--again", "--profile", profile_file, "--out", "-"},
         "(the file would grow too large: the file-size limit of this process (ulimit -f) is "
         "2000 bytes)"},
    };
    for (const Case& c : cases) {
        seed(sandbox_db_, "orders", "M100", 1, "ACME");
        std::vector<std::string> args{"/usr/bin/prlimit", "--fsize=" + c.limit, "--",
                                      bridge_program()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = run(args, env_, tmp_.path());
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_EQ(query(sandbox_db_, "SELECT count(*) FROM orders WHERE delivered_at IS NULL"),
                  (Rows{{"1"}}))
            << c.name << ": nothing is fetched";
        ASSERT_EQ(pull("orders", {"--out", "later.csv"}).status, 0) << c.name;
    }
}

// ---- Outputs written where they point ----------------------------------------------------------

TEST_F(Unattended, ASymlinkAFifoAndADeviceAreWrittenWhereTheyPoint) {
    profile("");
    // A symlink: its target gets the records, the link stays a link.
    fs::create_directories(tmp_ / "real");
    fs::create_symlink("real/target.csv", tmp_ / "link.csv");
    seed(sandbox_db_, "orders", "M100", 2, "ACME");
    RunResult r = pull("orders", {"--out", "link.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(tmp_ / "link.csv"));
    EXPECT_EQ(order_numbers(read_text(tmp_ / "real" / "target.csv")),
              (std::vector<std::string>{"SO000001", "SO000002"}));
    seed(sandbox_db_, "orders", "M100", 1, "ACME");
    ASSERT_EQ(pull("orders", {"--out", "link.csv"}).status, 0);
    EXPECT_TRUE(fs::is_symlink(tmp_ / "link.csv"));
    EXPECT_EQ(order_numbers(read_text(tmp_ / "real" / "target.csv")),
              (std::vector<std::string>{"SO000001", "SO000002", "SO000003"}));

    // A FIFO: written straight through to its reader, and still a FIFO.
    ASSERT_EQ(mkfifo((tmp_ / "pipe.csv").c_str(), 0600), 0);
    std::string piped;
    std::thread reader([&] {
        std::ifstream in(tmp_ / "pipe.csv", std::ios::binary);
        piped.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    });
    seed(sandbox_db_, "orders", "M100", 1, "ACME");
    r = pull("orders", {"--out", "pipe.csv"});
    reader.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(piped.rfind("ORDERNO,DATE,CUSTID", 0), 0u) << piped;
    EXPECT_EQ(order_numbers(piped), (std::vector<std::string>{"SO000004"}));
    EXPECT_TRUE(fs::is_fifo(tmp_ / "pipe.csv"));

    // A device that fails the write: an error like any other, the records stay in the journal.
    fs::create_symlink("/dev/full", tmp_ / "full.csv");
    seed(sandbox_db_, "orders", "M100", 1, "ACME");
    r = pull("orders", {"--out", "full.csv"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the 1 orders received are kept in the journal (delivery 4 of "),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::is_symlink(tmp_ / "full.csv"));
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    r = bridge(
        {"journal", "export", "4", "--profile", (tmp_ / "shop.profile").string(), "--out", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(order_numbers(r.out), (std::vector<std::string>{"SO000005"}));
}

// A folder every user may write to (here sticky, as /tmp is): a link another
// user planted there is never followed, even by root, and an output written
// there is warned about.
TEST_F(Unattended, ALinkAnotherUserPlantedInASharedFolderIsNeverFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "a link of another user takes root";
    profile("");
    const fs::path shared = tmp_ / "shared";
    fs::create_directory(shared);
    chmod(shared.c_str(), 01777);
    const fs::path victim = tmp_ / "victim.csv";
    write_text(victim, "root's own\n");
    fs::create_symlink(victim, shared / "orders.csv");
    ASSERT_EQ(lchown((shared / "orders.csv").c_str(), 65534, 65534), 0);
    seed(sandbox_db_, "orders", "M100", 1, "ACME");
    RunResult r = pull("orders", {"--out", (shared / "orders.csv").string()});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find((shared / "orders.csv").string() +
                         ": it is a symbolic link that belongs to user nobody (uid 65534)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_text(victim), "root's own\n");
    EXPECT_EQ(query(sandbox_db_, "SELECT count(*) FROM orders WHERE delivered_at IS NULL"),
              (Rows{{"1"}}));
    // A link of theirs to a folder: neither a folder output nor a file under it goes through it.
    const fs::path elsewhere = tmp_ / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_symlink(elsewhere, shared / "drop");
    ASSERT_EQ(lchown((shared / "drop").c_str(), 65534, 65534), 0);
    for (const std::string& out :
         {(shared / "drop").string() + "/", (shared / "drop" / "o.csv").string()}) {
        r = pull("orders", {"--out", out});
        EXPECT_EQ(r.status, 2) << out << "\n" << r.err;
        EXPECT_NE(r.err.find((shared / "drop").string() +
                             ": it is a symbolic link that belongs to user nobody"),
                  std::string::npos)
            << out << "\n"
            << r.err;
        EXPECT_TRUE(fs::is_empty(elsewhere)) << out;
    }

    // The user's own link there is followed (to a folder of the user's: no
    // warning); a file written in the shared folder is warned about.
    fs::create_directory(tmp_ / "own");
    fs::create_symlink(tmp_ / "own" / "orders.csv", shared / "mine.csv");
    struct Case {
        fs::path out;
        std::string warned;  // empty: no warning
    } cases[] = {
        {shared / "mine.csv", ""},
        {shared / "plain.csv", "the output folder " + shared.string() + " (mode 1777)"},
    };
    for (const Case& c : cases) {
        r = pull("orders", {"--out", c.out.string()});
        EXPECT_EQ(r.status, 0) << c.out << "\n" << r.err;
        EXPECT_EQ(r.err.find("can be written by every user") != std::string::npos,
                  !c.warned.empty())
            << c.out << "\n"
            << r.err;
        if (!c.warned.empty()) {
            EXPECT_NE(r.err.find(c.warned), std::string::npos) << r.err;
        }
        seed(sandbox_db_, "orders", "M100", 1, "ACME");
    }
    EXPECT_EQ(order_numbers(read_text(tmp_ / "own" / "orders.csv")),
              (std::vector<std::string>{"SO000001"}));
}

// A record holding a value name twice keeps the last value only (the
// platform's rule): the run says which record and name, on the console and in
// --json.
TEST_F(Unattended, ARecordHoldingAValueNameTwiceIsWarnedAbout) {
    profile("");
    struct Case {
        std::string kind, xml, kept;
    } cases[] = {
        {"orders",
         "<ORDERS><ORDER><ORDERNO>SO1</ORDERNO><CUSTID>C1</CUSTID></ORDER>"
         "<ORDER><ORDERNO>SO2</ORDERNO><NOTE>first</NOTE><NOTE>second</NOTE></ORDER>"
         "<ORDER><ORDERNO>SO3</ORDERNO></ORDER></ORDERS>",
         "second"},
        {"payments",
         "<PAYMENTS><PAYMENT><PAYNO>P1</PAYNO><AMT>1</AMT></PAYMENT>"
         "<PAYMENT><PAYNO>P2</PAYNO><NOTE>first</NOTE><NOTE>second</NOTE></PAYMENT></PAYMENTS>",
         "second"},
    };
    for (const Case& c : cases) {
        write_text(tmp_ / "seed.xml", c.xml);
        ASSERT_EQ(run({sandbox_program(), "seed", c.kind, "--db", sandbox_db_.string(),
                       "--merchant", "M100", "--file", (tmp_ / "seed.xml").string()})
                      .status,
                  0)
            << c.kind;
        const std::string out = c.kind + ".csv";
        const RunResult r = bridge({"--json", "pull", c.kind, "--profile",
                                    (tmp_ / "shop.profile").string(), "--out", out});
        ASSERT_EQ(r.status, 0) << c.kind << "\n" << r.err;
        const std::string warned =
            "record 2 holds NOTE twice; only the last value is in the recordset, the first is not";
        EXPECT_EQ(occurrences(r.err, warned), 1) << c.kind << "\n" << r.err;
        EXPECT_NE(r.out.find(warned), std::string::npos) << c.kind << "\n" << r.out;
        EXPECT_NE(read_text(tmp_ / out).find(c.kept), std::string::npos) << c.kind;
    }
    // A sync's pull step says it too.
    profile("orders = sync.csv\n");
    write_text(tmp_ / "seed.xml", cases[0].xml);
    ASSERT_EQ(run({sandbox_program(), "seed", "orders", "--db", sandbox_db_.string(), "--merchant",
                   "M100", "--file", (tmp_ / "seed.xml").string()})
                  .status,
              0);
    const RunResult r = bridge({"--json", "sync", "--profile", (tmp_ / "shop.profile").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string warnings;
    const Json result = Json::parse(r.out);
    for (const auto& step : result.at("steps"))
        if (step.contains("warnings")) warnings += step.at("warnings").dump();
    EXPECT_NE(warnings.find("record 2 holds NOTE twice"), std::string::npos) << r.out;
    // And the run's history keeps it.
    const RunResult runs =
        bridge({"--json", "journal", "runs", "--profile", (tmp_ / "shop.profile").string()});
    ASSERT_EQ(runs.status, 0) << runs.err;
    // One line a run, newest last.
    std::string last = runs.out;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    last = last.substr(last.find_last_of('\n') + 1);
    EXPECT_NE(last.find("record 2 holds NOTE twice"), std::string::npos) << runs.out;
}

// ---- Seeing what happened
// ------------------------------------------------------------------------

TEST_F(Unattended, VerboseLinesAndATraceNeverHoldThePassword) {
    const Umask open_to_all(0);
    profile("orders = orders.csv\n");
    seed(sandbox_db_, "orders", "M100", 2, "ACME");
    const RunResult r = pull("orders", {"-v", "--trace", "trace.txt"});
    ASSERT_EQ(r.status, 0) << r.err;

    // One line per request: method, URL, status, bytes each way, time.
    const std::string base = "http://127.0.0.1:" + std::to_string(sandbox_->port());
    for (const std::string& path :
         {std::string("/api/xml/login/M100"), std::string("/api/xml/download/M100")}) {
        const std::regex line("\nPOST " +
                              std::regex_replace(base + path, std::regex("[.]"), "\\.") +
                              "[^ ]* 200, [1-9]\\d* bytes sent, [1-9]\\d* received, \\d+ ms\n");
        EXPECT_TRUE(std::regex_search("\n" + r.err, line)) << path << "\n" << r.err;
    }
    EXPECT_NE(r.err.find("logging in to " + sandbox_->url()), std::string::npos) << "a step";

    const std::string trace = read_text(tmp_ / "trace.txt");
    EXPECT_EQ(mode_of(tmp_ / "trace.txt"), 0600u);
    EXPECT_NE(trace.find("<PASSWORD>***</PASSWORD>"), std::string::npos) << trace;
    EXPECT_NE(trace.find("<USER>clerk</USER>"), std::string::npos) << trace;
    EXPECT_NE(trace.find("SO000002"), std::string::npos) << "the reply body\n" << trace;
    for (const std::string& where : {r.out, r.err, trace})
        EXPECT_EQ(where.find(kPassword), std::string::npos) << where;
}

}  // namespace
}  // namespace sandbox_test
