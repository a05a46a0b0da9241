// The data side of a push and of `journal export --into`, from and into
// PostgreSQL and MariaDB through ODBC, each beside the same work on SQLite
// (the built-in database, the baseline): 100,000 stock rows read and made a
// recordset, and 100,000 orders inserted as one delivery. The servers are
// throwaway ones of this process (tests/database_servers.h), started when a
// benchmark first needs them.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "cli_support.h"
#include "data/source.h"
#include "data/table_writer.h"
#include "database_servers.h"

namespace {

namespace fs = std::filesystem;
using host::DatabaseAccess;

// Rows in the stock table, and also orders in one delivery, so both rates are counted over the
// same number.
constexpr int kRows = 100000;

// One database holding the stock table. The entry in place()'s map owns the server, so a started
// server is kept until the program ends.
struct Place {
    std::unique_ptr<database_test::Server> server;  // null for SQLite
    DatabaseAccess access;
};

// Removed with everything in it when the program ends.
const fs::path& temp_folder() {
    static const cli_test::TempDir dir;
    return dir.path();
}

// One column list for the three CREATE TABLE statements, so the databases are compared on the same
// columns and declared types.
const std::string kStockSql =
    "icode VARCHAR(10), name VARCHAR(40), make VARCHAR(20), description VARCHAR(40), "
    "mrp NUMERIC(10,2), price NUMERIC(10,2), tax INTEGER, qty BIGINT";

// 100,000 stock rows in the database named `which`: "PostgreSQL", "MariaDB", "SQLite".
Place& place(const std::string& which) {
    // Each database is set up on the first call for its name and found here afterwards, so
    // benchmarks that share one, and the library's repeated calls of a benchmark, do not load the
    // rows again.
    static std::map<std::string, std::unique_ptr<Place>> places;
    auto& p = places[which];
    if (p) return *p;
    p = std::make_unique<Place>();
    if (which == "SQLite") {
        const fs::path file = temp_folder() / "shop.db";
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        // The recursive query counts i from 1 to 100,000, one row each: i = 7 gives I000007, Item
        // 7, mrp 10.5, price 7.25, tax 5, qty 7. The codes all have seven characters, so ORDER BY
        // icode follows i.
        const std::string sql =
            "CREATE TABLE stock (" + kStockSql +
            "); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(kRows) +
            ") INSERT INTO stock SELECT printf('I%06d', i), 'Item ' || i, 'Make', 'Desc', "
            "i * 1.5, i + 0.25, 5, i % 100 FROM n";
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
        p->access.name = file.string();
        return *p;
    }
    std::string why;
    // A failed start gives null and leaves its reason in why, which becomes the text of the
    // exception.
    p->server = which == "PostgreSQL" ? database_test::start_postgresql(why)
                                      : database_test::start_mariadb(why);
    if (!p->server) throw std::runtime_error(why);
    p->server->sql("CREATE TABLE stock (" + kStockSql + ")");
    const std::string n = std::to_string(kRows);
    // The same rows by each server's own means. MariaDB's session limit on recursion is raised
    // first, because the series takes about 100,000 steps.
    if (which == "PostgreSQL")
        p->server->sql(
            "INSERT INTO stock SELECT 'I' || lpad(i::text, 6, '0'), 'Item ' || i, "
            "'Make', 'Desc', i * 1.5, i + 0.25, 5, i % 100 FROM generate_series(1, " +
            n + ") AS i");
    else
        p->server->sql(
            "SET SESSION max_recursive_iterations = 1000000; INSERT INTO stock WITH RECURSIVE n(i) "
            "AS (SELECT 1 UNION ALL SELECT i + 1 "
            "FROM n WHERE i < " +
            n +
            ") SELECT CONCAT('I', LPAD(i, 6, '0')), "
            "CONCAT('Item ', i), 'Make', 'Desc', i * 1.5, i + 0.25, 5, i % 100 FROM n");
    // The password is passed as a file, one per server, which goes when the temporary folder does.
    const fs::path pw = temp_folder() / (which + ".pw");
    std::ofstream(pw) << database_test::kDatabasePassword << "\n";
    // The prefix sets a connection string apart from the bare file path that the SQLite branch
    // gives.
    p->access.name = "odbc:" + p->server->connection_string();
    p->access.password_file = pw;
    return *p;
}

const char* kStockQuery =
    "SELECT icode, name, make, description, mrp, price, tax, qty FROM stock ORDER BY icode";

// What a push does before the upload: the query's rows read, and made a recordset.
void read_stock(benchmark::State& state, const std::string& which, const char* counter) {
    // Comes before the loop, so starting a server and filling its table stay out of the time.
    Place& p = place(which);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const host::Table t = host::read_table(p.access, kStockQuery);
        if (t.rows.size() != kRows) state.SkipWithError("not every row arrived");
        const auto rs = host::make_recordset(t);
        benchmark::DoNotOptimize(rs.get());
        // Read while t and rs still exist, so the counter covers reading and conversion but not
        // freeing them.
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Rows a second of wall time (the server works while this process waits).
    state.counters[counter] = double(kRows) * double(state.iterations()) / seconds;
}

const host::Records& orders() {
    // Built once, on the first call. i = 0 gives SO1, C0 and I1; customers repeat every 500 rows,
    // and NOTE is null in every row.
    static const host::Records r = [] {
        host::Records r;
        r.columns = {"ORDERNO", "DATE", "CUSTID", "ITEM", "QTY",
                     "RATE",    "AMT",  "NOTE",   "CITY", "PHONE"};
        for (int i = 0; i < kRows; ++i) {
            const std::string n = std::to_string(i + 1);
            r.rows.push_back({"SO" + n, "2024-03-01", "C" + std::to_string(i % 500), "I" + n, "2",
                              "845.50", "1691.00", std::nullopt, "Pune", "98220 12345"});
        }
        return r;
    }();
    return r;
}

// `journal export --into`: one delivery of 100,000 orders, a new delivery each time.
void export_orders(benchmark::State& state, const std::string& which, const char* counter) {
    Place& p = place(which);
    // Shared by all calls, so the labels run bench:1, bench:2 and on without a repeat across
    // iterations, databases and reruns; a counter local to one call would start again at 1.
    static std::atomic<int> delivery{0};
    // Opened once outside the clock, so the rate leaves out connecting.
    const std::unique_ptr<host::Database> db = host::open_database(p.access, host::Purpose::write);
    const host::Records& records = orders();  // made before the clock runs
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto w = host::write_table(*db, "web_orders", records,
                                         "bench:" + std::to_string(++delivery), {});
        if (w.inserted != kRows) state.SkipWithError("not every order was inserted");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters[counter] = double(kRows) * double(state.iterations()) / seconds;
}

// Only registers: the lambdas call place() when a benchmark runs, so a filtered run starts just
// the servers it needs.
void register_all() {
    for (const std::string which : {"PostgreSQL", "MariaDB"}) {
        const std::string odbc =
            which == "PostgreSQL" ? "postgresql_rows_per_s" : "mariadb_rows_per_s";
        static std::vector<std::string> names;
        names.push_back(odbc);
        const char* c = names.back().c_str();
        benchmark::RegisterBenchmark(("PushStock/" + which + "/ours").c_str(),
                                     [which, c](benchmark::State& s) { read_stock(s, which, c); })
            ->Unit(benchmark::kMillisecond);
        // The same SQLite work under both server names, so that each ours has a baseline in its
        // own pair.
        benchmark::RegisterBenchmark(
            ("PushStock/" + which + "/baseline").c_str(),
            [](benchmark::State& s) { read_stock(s, "SQLite", "sqlite_rows_per_s"); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(
            ("ExportInto/" + which + "/ours").c_str(),
            [which, c](benchmark::State& s) { export_orders(s, which, c); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(
            ("ExportInto/" + which + "/baseline").c_str(),
            [](benchmark::State& s) { export_orders(s, "SQLite", "sqlite_rows_per_s"); })
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before RunSpecifiedBenchmarks, which runs only what is registered by then.
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
