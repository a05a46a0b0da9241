/*
 * Tests the status report and the metrics file on made-up runs with fixed times, so that ages and
 * intervals come out the same every time. sync_at builds one run, day strings four of them
 * together, and input wraps them in a StatusInput whose clock stands at noon; a test then changes
 * just the detail it is about. The lock test starts a real child process, and the metrics tests
 * write real files in a temporary folder and have promtool check one of them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/failure.h"
#include "report/metrics.h"
#include "report/status.h"
#include "testing/fixtures.h"

namespace host {
namespace {

namespace fs = std::filesystem;

using Folder = fixtures::TempFolder;

const Account kAccount{"http://127.0.0.1:47765/", "M100", "ACME"};
// The "now" of the status tests. The last run of day() ends at 11:45:02, 14 min 58 s before it,
// which is within the 30 minutes allowed for runs 15 minutes apart.
const long long kNoon = *utc_seconds("2027-01-04T12:00:00Z");

// A sync every 15 minutes from 10:00: stock pushed, orders pulled.
RunRecord sync_at(const std::string& hhmm, int exit_status, std::size_t sent = 3) {
    // Each run lasts 2 seconds, from hh:mm:00 to hh:mm:02, and the tests below spell out that end
    // time. Of the 10 stock rows read, `sent` went out and the rest count as unchanged, 7 with the
    // default of 3.
    RunRecord r;
    r.id = 0;
    r.command = "sync";
    r.started_at = "2027-01-04T" + hhmm + ":00Z";
    r.ended_at = "2027-01-04T" + hhmm + ":02Z";
    r.exit_status = exit_status;
    KindRun& stock = r.kind("stock");
    stock.push = true;
    stock.read = 10;
    stock.sent = sent;
    stock.counted = sent;
    stock.unchanged = 10 - sent;
    KindRun& orders = r.kind("orders");
    orders.deliveries = 1;
    orders.records = 4;
    // With exit 1 the pull of orders is what failed; stock keeps its status, so the two kinds can
    // have different last successes.
    if (exit_status == 1) orders.status = "failed";
    return r;
}

// Four runs from 11:00 to 11:45, of which the first three succeed and the last ends with
// `last_exit`. Three equal gaps of 900 seconds are enough for status_of to work out a usual
// interval.
std::vector<RunRecord> day(int last_exit) {
    std::vector<RunRecord> runs;
    for (const char* t : {"11:00", "11:15", "11:30", "11:45"}) runs.push_back(sync_at(t, 0));
    // sync_at was called with 0 for this run too, so the failure of orders that goes with exit 1
    // has to be added here by hand.
    runs.back().exit_status = last_exit;
    if (last_exit == 1) runs.back().kind("orders").status = "failed";
    // Ids follow the position from 1 to 4, so a test can tell by id which run a pointer leads to.
    for (std::size_t i = 0; i < runs.size(); ++i) runs[i].id = static_cast<std::int64_t>(i + 1);
    return runs;
}

// Gives a quiet starting point, in which the runs and the clock are set and nothing is waiting.
// Tests add a lock, a waiting delivery or another journal themselves.
StatusInput input(std::vector<RunRecord> runs) {
    StatusInput in;
    in.journal = "/state/M100-ACME-0123.journal";
    in.account = kAccount;
    in.runs = std::move(runs);
    in.now = kNoon;
    return in;
}

// One delivery of 4 orders with an output not yet written. The number of entries is what status_of
// counts, so this makes "1 output of deliveries" and not 4.
Unwritten waiting_delivery() {
    Unwritten u;
    u.delivery = 4;
    u.kind = "orders";
    u.records = 4;
    u.output = OutputState{"table web_order of odbc:DSN=shop",
                           "--into web_order --database 'odbc:DSN=shop'", false, "", ""};
    return u;
}

// ---- Status ------------------------------------------------------------------------

TEST(Status, ExitsZeroOnlyWhenNothingWaitsAndTheLastRunSucceeded) {
    // Each row pairs a state with the expected exit and the start of the first problem. "settled
    // since" shows that exit 3 alone is no problem once nothing waits, and "waiting and failed"
    // that a failure outranks waiting and is named first.
    struct Case {
        const char* name;
        std::vector<RunRecord> runs;
        bool unwritten, other_journal;
        std::size_t bad_rows;
        ExitCode exit;
        std::string problem;  // in the first line of the problems
    } cases[] = {
        {"all well", day(0), false, false, 0, ExitCode::ok, ""},
        {"last failed", day(1), false, false, 0, ExitCode::failed, "the last run (sync, "},
        {"a delivery waits", day(3), true, false, 0, ExitCode::waiting, "1 output of deliveries"},
        {"settled since", day(3), false, false, 0, ExitCode::ok, ""},
        {"waiting and failed", day(1), true, false, 0, ExitCode::failed, "the last run"},
        {"bad rows", day(0), false, false, 2, ExitCode::waiting, "2 bad rows of stock"},
        {"bad rows skipped (exit 4)", day(4), false, false, 2, ExitCode::waiting,
         "2 bad rows of stock"},
        {"another journal", day(0), false, true, 0, ExitCode::waiting, "the journal /state/old"},
        {"no runs", {}, false, false, 0, ExitCode::failed, "no run is recorded"},
    };
    // The cases are not const because the next line writes the bad rows into the case's own runs.
    // The case without runs has 0 bad rows, so back() is not called on an empty vector.
    for (Case& c : cases) {
        if (c.bad_rows) c.runs.back().kind("stock").refused = c.bad_rows;
        StatusInput in = input(c.runs);
        if (c.unwritten) in.unwritten.push_back(waiting_delivery());
        if (c.other_journal) in.other_journals.push_back({"/state/old.journal", 1});
        // The Status points into the runs held by `in`, so `in` has to stay alive and unchanged
        // while `st` is read.
        const Status st = status_of(in);
        EXPECT_EQ(st.exit, c.exit) << c.name;
        if (c.problem.empty())
            EXPECT_TRUE(st.problems.empty()) << c.name << ": " << st.problems.front();
        else
            EXPECT_TRUE(!st.problems.empty() && st.problems.front().starts_with(c.problem))
                << c.name << ": " << (st.problems.empty() ? "none" : st.problems.front());
        // The exit in the JSON must agree with the one the program would end with, for every case.
        EXPECT_EQ(status_json(in, st)["exit"], to_int(c.exit)) << c.name;
    }
}

// In run 4 orders fails while stock goes through, so their last successes are runs 4 and 3. Run 5
// has a start and no end: it counts as running or as dead depending on the lock alone.
TEST(Status, TheLastSuccessOfEachKindARunInProgressAndOneThatDied) {
    std::vector<RunRecord> runs = day(0);
    runs[3].kind("orders").status = "failed";
    runs[3].exit_status = 1;
    RunRecord begun;
    begun.id = 5;
    begun.command = "sync";
    begun.pid = 4242;
    begun.started_at = "2027-01-04T11:59:00Z";
    runs.push_back(begun);

    StatusInput in = input(runs);
    in.lock_held = true;
    Status st = status_of(in);
    // An ASSERT and not an EXPECT, since the lines below index both entries and would read past
    // the end if one were missing.
    ASSERT_EQ(st.last_success.size(), 2u);
    EXPECT_EQ(st.last_success[0].first, "stock");
    EXPECT_EQ(st.last_success[0].second->id, 4);
    EXPECT_EQ(st.last_success[1].first, "orders");
    EXPECT_EQ(st.last_success[1].second->id, 3);
    ASSERT_NE(st.running, nullptr);
    EXPECT_EQ(st.running->pid, 4242);
    // The run in progress began at 11:59:00, 60 seconds before noon, hence "1 min". The last run
    // that ended is still run 4, begun 15 minutes before noon.
    const std::string text = status_text(in, st);
    EXPECT_NE(text.find("in progress     sync, process 4242, for 1 min"), std::string::npos)
        << text;
    EXPECT_NE(
        text.find("last run        sync, 2027-01-04T11:45:00Z (15 min ago), took 2 s, failed"),
        std::string::npos)
        << text;

    // No process holds the lock: the run died without its record.
    in.lock_held = false;
    // The same runs are judged again with the lock free, so the changed verdict comes from the
    // lock and nothing else.
    st = status_of(in);
    EXPECT_EQ(st.running, nullptr);
    ASSERT_EQ(st.died.size(), 1u);
    EXPECT_EQ(st.exit, ExitCode::failed);
    EXPECT_NE(status_text(in, st).find("process 4242) ended without a record"), std::string::npos);
}

TEST(Status, StaleWhenNoRunSucceededWithinTwiceTheUsualInterval) {
    // The gaps are 900 seconds, so the bound worked out is 1800: 29 minutes (1740 s) is within it
    // and 31 minutes (1860 s) is past it. A given bound of 3600 replaces it and allows the 31
    // minutes, but not 61 (3660 s).
    struct Case {
        long long now_after_last;  // seconds after 11:45:02
        std::optional<long long> stale_after;
        bool stale;
    } cases[] = {
        {29LL * 60, std::nullopt, false},  // runs every 15 min: 30 min allowed
        {31LL * 60, std::nullopt, true},
        {31LL * 60, 3600, false},
        {61LL * 60, 3600, true},
    };
    for (const Case& c : cases) {
        StatusInput in = input(day(0));
        // Counted from the end of the last run, 11:45:02, because staleness is measured from when
        // a success ended and not from when it began.
        in.now = *utc_seconds("2027-01-04T11:45:02Z") + c.now_after_last;
        in.stale_after = c.stale_after;
        const Status st = status_of(in);
        EXPECT_EQ(st.stale, c.stale) << c.now_after_last;
        EXPECT_EQ(st.exit, c.stale ? ExitCode::failed : ExitCode::ok) << c.now_after_last;
        EXPECT_EQ(st.stale_after, c.stale_after.value_or(30 * 60));
    }
    // Two runs give no usual interval: nothing is called stale without a bound.
    std::vector<RunRecord> two = day(0);
    // Two runs leave a single gap, below the three starts status_of asks for. Even a whole day
    // later the state is not stale.
    two.resize(2);
    StatusInput in = input(two);
    in.now += 86400;
    EXPECT_FALSE(status_of(in).stale);
}

TEST(Status, TheExportCommandNamesTheJournalAbsoluteAndQuoted) {
    // The command is meant to be pasted into a shell from any folder. The cases cover a plain
    // path, one with `..` that must be folded away, one with a space and a quote, and a relative
    // one that must be completed from the current folder.
    struct Case {
        fs::path journal;
        std::string command;
    } cases[] = {
        {"/state/a.journal", "bridge journal export 4 --journal '/state/a.journal' --out FILE"},
        {"/state/it's/../a.journal",
         "bridge journal export 4 --journal '/state/a.journal' --out FILE"},
        {"/st ate/it's.journal",
         "bridge journal export 4 --journal '/st ate/it'\\''s.journal' --out FILE"},
        {"rel/a.journal", "bridge journal export 4 --journal '" +
                              (fs::current_path() / "rel/a.journal").string() + "' --out FILE"},
    };
    for (const Case& c : cases) EXPECT_EQ(export_command(c.journal, 4, "--out FILE"), c.command);
}

TEST(Status, TheLockOfARunningProcessIsSeenWithoutTakingIt) {
    Folder dir;
    const fs::path lock = dir.path() / "a.journal.lock";
    EXPECT_FALSE(lock_is_held(lock));
    EXPECT_FALSE(fs::exists(lock));  // not created by looking
    // The child sends a byte through this pipe once it has the lock, so the parent does not look
    // too early. Sleeping for a guessed time instead would make the test fail now and then.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        // The child opens the file itself after the fork. A flock belongs to the open file, so a
        // descriptor opened before the fork would be shared and the parent would go on holding the
        // lock after the child's death.
        const int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
        flock(fd, LOCK_EX);
        (void)!write(ready[1], "x", 1);
        // Holds the lock until the parent kills this process. _exit keeps the child from running
        // on into the rest of the tests should pause return.
        pause();
        _exit(0);
    }
    char c;
    // Blocks until the child has written its byte, which it does after flock has returned.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_TRUE(lock_is_held(lock));
    kill(child, SIGKILL);
    // Waits until the child is really gone. The kernel drops its lock as it ends, so checking
    // straight after kill could still find the lock held.
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(lock_is_held(lock));
    close(ready[0]);
    close(ready[1]);
}

// ---- Metrics -------------------------------------------------------------------------

std::string run_command(const std::string& command, int& status) {
    // Error output is joined to the normal output, so a failed check shows what the command said.
    // `status` is left as the caller set it when popen fails; the caller starts with -1, so that
    // case does not pass for success.
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (const std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    status = pclose(p);
    return out;
}

TEST(Metrics, TheFilePassesPromtoolAndHoldsTheLastRunOfEachKind) {
    // The last run ends with 3, so it is the last run but not the last success. That lets the
    // samples below tell the two apart.
    std::vector<RunRecord> runs = day(3);
    runs[2].kind("stock").sent = 7;  // an earlier run sent more
    runs.back().kind("stock").refused = 2;
    // A dry run later than the others, with a count of 99 that occurs nowhere else. If dry runs
    // were not left out, it would become the last run and its 99 would show.
    RunRecord dry = sync_at("11:50", 0, 99);
    dry.dry_run = true;
    runs.push_back(dry);
    // The merchant holds a quote and a backslash, so promtool would reject the file if label
    // values were not escaped. The last two numbers are the deliveries and the records not written
    // out.
    MetricsInput in{{"http://x/", "M\"1\\00", "ACME"}, runs, 1, 4};
    const std::string text = metrics_text(in);

    Folder dir;
    const fs::path file = dir.path() / "bridge.prom";
    write_metrics_file(file, text);
    int status = -1;
    const std::string said =
        run_command("promtool check metrics < '" + file.string() + "'", status);
    EXPECT_EQ(status, 0) << said << "\n(promtool comes with Debian's prometheus: ./run setup)\n"
                         << text;

    // The closing brace is left off, because samples per kind add their kind label before it.
    const std::string labels = R"({merchant="M\"1\\00",company="ACME")";
    // The last success of the account is 11:30:02, as the 11:45 run ended with 3, while orders
    // itself succeeded at 11:45:02. Stock shows 3 rows sent and not the 7 of the earlier run.
    for (const std::string& sample : {
             "bridge_last_run_exit_status" + labels + "} 3",
             "bridge_last_run_timestamp_seconds" + labels + "} " +
                 std::to_string(*utc_seconds("2027-01-04T11:45:02Z")),
             "bridge_last_success_timestamp_seconds" + labels + "} " +
                 std::to_string(*utc_seconds("2027-01-04T11:30:02Z")),
             "bridge_rows_sent" + labels + ",kind=\"stock\"} 3",
             "bridge_bad_rows" + labels + ",kind=\"stock\"} 2",
             "bridge_records_received" + labels + ",kind=\"orders\"} 4",
             "bridge_deliveries_not_written_out" + labels + "} 1",
             "bridge_kind_last_success_timestamp_seconds" + labels + ",kind=\"orders\"} " +
                 std::to_string(*utc_seconds("2027-01-04T11:45:02Z")),
         })
        EXPECT_NE(text.find(sample + "\n"), std::string::npos) << sample << "\n" << text;
    EXPECT_EQ(text.find("} 99\n"), std::string::npos) << "a dry run counted\n" << text;
    // Written whole: no temporary file stays beside it, and it is readable by a collector.
    std::size_t files = 0;
    // The iterator also returns names that begin with a dot, so a temporary file left behind would
    // raise the count to 2.
    for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
    EXPECT_NE(fs::status(file).permissions() & fs::perms::others_read, fs::perms::none);
    std::ifstream back(file);
    std::stringstream s;
    s << back.rdbuf();
    EXPECT_EQ(s.str(), text);
}

TEST(Metrics, AFolderThatCannotBeWrittenIsARunError) {
    // A "folder" that is a file: no user, root included, can write in it.
    Folder dir;
    // The path has a file where a folder is needed, so creating the temporary file in it fails.
    const fs::path not_a_folder = dir.path() / "not-a-folder";
    std::ofstream(not_a_folder) << "x";
    try {
        write_metrics_file(not_a_folder / "bridge.prom", "x 1\n");
        ADD_FAILURE() << "written";
    } catch (const Failure& f) {
        // The error has to carry the failed exit code and name the target, as that is the path the
        // user gave; the temporary name would tell them little.
        EXPECT_EQ(f.code(), ExitCode::failed);
        EXPECT_NE(std::string(f.what()).find("bridge.prom"), std::string::npos) << f.what();
    }
}

}  // namespace
}  // namespace host
