// SyncStock of a large recordset, end to end (the walk, column text, the
// document, serialisation, the HTTP transfer over loopback, the reply count),
// against building the same body by plain string append and posting it with
// libcurl alone.
//
// The data: 100,000 rows of 8 text columns (about 23 MB of upload document),
// generated deterministically; one value in eight holds "&". Each side holds its
// input in its natural form: ours an open in-memory recordset, the baseline a
// vector of strings. The server is the scripted test server, run in a detached
// process so that the bodies it records count in neither side's memory; it
// answers COUNT 1 only when the body it got is byte for byte the expected
// document, so every request of both sides is checked.
//
// Counters:
//   best_ms         best time of one call
//   peak_rss_MB     the process's peak resident set during the iterations
//   peak_delta_MB   that peak minus the resident set just before the iterations
//                   (what the calls need beyond the input they read)
//   body_MB         size of the request body
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "automation/raii.h"
#include "automation/text.h"
#include "exchange/session.h"
#include "recordset/recordset.h"
#include "test_http_server.h"
#include "upload/upload.h"

namespace {

constexpr int kRows = 100000;
constexpr int kColumns = 8;
const char* const kElements[kColumns] = {"ICODE", "NAME",  "MAKE", "DESC",
                                         "MRP",   "PRICE", "TAX",  "QTY"};
constexpr char kMerchant[] = "M1";
constexpr char kCompany[] = "C1";

using Rows = std::vector<std::array<std::string, kColumns>>;

Rows make_rows() {
    Rows out(kRows);
    unsigned long state = 12345;
    auto next = [&state] {
        state = state * 6364136223846793005ul + 1442695040888963407ul;
        return static_cast<unsigned>(state >> 33);
    };
    char value[64];
    long n = 0;
    for (int i = 0; i < kRows; ++i) {
        for (int j = 0; j < kColumns; ++j, ++n) {
            const unsigned r = next();
            switch (j) {
                case 0:
                    std::snprintf(value, sizeof value, "ITM%06d", i);
                    break;
                case 1:
                    std::snprintf(value, sizeof value, "Widget model %04u", r % 10000);
                    break;
                case 2:
                    std::snprintf(value, sizeof value, "Maker %03u", r % 1000);
                    break;
                case 3:
                    std::snprintf(value, sizeof value, "Blue, size %u, box of %u", r % 50, r % 12);
                    break;
                case 4:
                    std::snprintf(value, sizeof value, "%u.%02u", r % 10000, r % 100);
                    break;
                case 5:
                    std::snprintf(value, sizeof value, "%u.%02u", r % 9000, r % 97);
                    break;
                case 6:
                    std::snprintf(value, sizeof value, "%u", r % 28);
                    break;
                default:
                    std::snprintf(value, sizeof value, "%u", r % 5000);
                    break;
            }
            out[i][j] = (n % 8 == 0) ? std::string("Smith & Sons ") + value : std::string(value);
        }
    }
    return out;
}

void append_escaped(std::string& out, const std::string& text) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
}

void append_element(std::string& out, const char* name, const std::string& text) {
    out += '<';
    out += name;
    out += '>';
    append_escaped(out, text);
    out += "</";
    out += name;
    out += '>';
}

// The upload document of all rows, by plain string append.
std::string build_body(const Rows& data) {
    std::string out;
    out += "<REQUEST>";
    const std::string merchant = kMerchant, company = kCompany;
    for (const auto& row : data) {
        out += "<STOCK>";
        for (int j = 0; j < kColumns; ++j) append_element(out, kElements[j], row[j]);
        append_element(out, "MERCH", merchant);
        append_element(out, "COMP", company);
        out += "</STOCK>";
    }
    out += "</REQUEST>";
    return out;
}

// The same rows in an open in-memory recordset of text columns.
automation::ComPtr<recordset::_Recordset> make_recordset(const Rows& data) {
    using automation::Bstr;
    using automation::Variant;
    Variant none;
    none.get().vt = VT_ERROR;
    none.get().scode = DISP_E_PARAMNOTFOUND;
    automation::ComPtr<recordset::_Recordset> rs;
    automation::ComPtr<recordset::Fields> fields;
    if (FAILED(recordset::create_recordset(rs.put())) || FAILED(rs->get_Fields(fields.put())))
        return {};
    for (int j = 0; j < kColumns; ++j) {
        Bstr name(automation::from_utf8(kElements[j]));
        if (FAILED(fields->Append(name.get(), recordset::adVarWChar, 255,
                                  recordset::adFldIsNullable, none.get())))
            return {};
    }
    if (FAILED(rs->Open(none.get(), none.get(), recordset::adOpenUnspecified,
                        recordset::adLockUnspecified, recordset::adCmdUnspecified)))
        return {};
    std::vector<automation::ComPtr<recordset::Field>> columns(kColumns);
    for (const auto& row : data) {
        if (FAILED(rs->AddNew(none.get(), none.get()))) return {};
        for (int j = 0; j < kColumns; ++j) {
            if (!columns[j] &&
                FAILED(fields->get_Item(Variant::from_i4(j).get(), columns[j].put())))
                return {};
            if (FAILED(columns[j]->put_Value(Variant::from(automation::from_utf8(row[j])).get())))
                return {};
        }
    }
    if (FAILED(rs->MoveFirst())) return {};
    return rs;
}

// The test server in a detached process (a grandchild that nobody waits for, so
// its memory is not added to ours). It answers COUNT 1 when the body it got is
// `expected` and COUNT 0 otherwise, and stops when this object goes away.
class ServerProcess {
  public:
    explicit ServerProcess(const std::string& expected) {
        int ready[2], hold[2];
        if (pipe(ready) != 0) return;
        if (pipe(hold) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        const pid_t middle = fork();
        if (middle == 0) {
            close(ready[0]);
            close(hold[1]);
            if (fork() != 0) _exit(0);  // the server runs on in the grandchild
            serve(expected, ready[1], hold[0]);
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        hold_ = hold[1];
        if (middle > 0) {
            waitpid(middle, nullptr, 0);
            if (read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        }
        close(ready[0]);
    }
    // Closing the pipe tells the server to stop.
    ~ServerProcess() {
        if (hold_ >= 0) close(hold_);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool ok() const { return port_ != 0; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    static void serve(const std::string& expected, int ready, int hold) {
        http::testing::TestHttpServer server([&expected](const http::testing::RecordedRequest& r) {
            return http::testing::Reply::ok(r.body == expected ? "<REPLY><COUNT>1</COUNT></REPLY>"
                                                               : "<REPLY><COUNT>0</COUNT></REPLY>");
        });
        const std::uint16_t port = server.port();
        if (write(ready, &port, sizeof port) != sizeof port) return;
        close(ready);
        char c;
        while (read(hold, &c, 1) > 0) {
        }
        server.stop();
    }

    int hold_ = -1;
    std::uint16_t port_ = 0;
};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double status_mb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = key;
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
    }
    return 0;
}
double peak_rss_mb() { return status_mb("VmHWM:"); }
double rss_mb() { return status_mb("VmRSS:"); }
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

size_t collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// The baseline's HTTP: one libcurl handle, reused (keep-alive), the same three headers.
class CurlPoster {
  public:
    explicit CurlPoster(const std::string& url) : curl_(curl_easy_init()) {
        headers_ = curl_slist_append(headers_, "Content-Type: text/xml;charset=utf-8");
        headers_ = curl_slist_append(headers_, "Connection: keep-alive");
        headers_ = curl_slist_append(headers_, "Accept: text/xml, multipart/related,");
        headers_ = curl_slist_append(headers_, "Expect:");
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply_);
    }
    ~CurlPoster() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(curl_);
    }
    CurlPoster(const CurlPoster&) = delete;
    CurlPoster& operator=(const CurlPoster&) = delete;

    // Posts the body; true when the server saw the expected document.
    bool post(const std::string& body) {
        reply_.clear();
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        return curl_easy_perform(curl_) == CURLE_OK &&
               reply_.find("<COUNT>1</COUNT>") != std::string::npos;
    }

  private:
    CURL* curl_;
    curl_slist* headers_ = nullptr;
    std::string reply_;
};

const std::string kUploadPath = std::string("/api/xml/upload/") + kMerchant;

void report(benchmark::State& state, double best, double before, std::size_t body_size) {
    state.counters["best_ms"] = best * 1e3;
    state.counters["peak_rss_MB"] = peak_rss_mb();
    state.counters["peak_delta_MB"] = peak_rss_mb() - before;
    state.counters["body_MB"] = static_cast<double>(body_size) / (1 << 20);
}

// Ours: upload::run of the stock layout, as SyncStock calls it, from the first row.
void BM_SyncStockOurs(benchmark::State& state) {
    automation::ComPtr<recordset::_Recordset> rs;
    std::size_t body_size = 0;
    std::unique_ptr<ServerProcess> server;
    {
        const Rows data = make_rows();
        rs = make_recordset(data);
        const std::string expected = build_body(data);
        body_size = expected.size();
        server = std::make_unique<ServerProcess>(expected);
    }  // only the recordset stays
    if (!rs || !server->ok()) {
        state.SkipWithError("cannot build the recordset or start the test server");
        return;
    }
    exchange::Session session;
    session.serverurl = automation::from_utf8(server->url("/"));
    session.loggedin = VARIANT_TRUE;
    session.strmerchant = automation::from_utf8(kMerchant);
    session.strCompany = automation::from_utf8(kCompany);

    const double before = rss_mb();
    reset_peak_rss();
    double best = 1e9;
    for (auto _ : state) {
        state.PauseTiming();
        if (FAILED(rs->MoveFirst())) state.SkipWithError("MoveFirst failed");
        state.ResumeTiming();

        const auto start = Clock::now();
        const SHORT count = upload::run(upload::kStock, rs.get(), session,
                                        upload::MissingRecordset::object_not_set);
        best = std::min(best, seconds_since(start));
        if (count != 1) state.SkipWithError("the server did not get the expected body");
    }
    report(state, best, before, body_size);
}

// The baseline: the same body by plain string append from the rows, posted with libcurl.
void BM_SyncStockBaseline(benchmark::State& state) {
    const Rows data = make_rows();
    std::size_t body_size = 0;
    std::unique_ptr<ServerProcess> server;
    {
        const std::string expected = build_body(data);
        body_size = expected.size();
        server = std::make_unique<ServerProcess>(expected);
    }
    if (!server->ok()) {
        state.SkipWithError("cannot start the test server");
        return;
    }
    CurlPoster poster(server->url(kUploadPath));

    const double before = rss_mb();
    reset_peak_rss();
    double best = 1e9;
    for (auto _ : state) {
        const auto start = Clock::now();
        const std::string body = build_body(data);
        const bool ok = poster.post(body);
        best = std::min(best, seconds_since(start));
        if (!ok) state.SkipWithError("the server did not get the expected body");
    }
    report(state, best, before, body_size);
}

}  // namespace

// No fixed iteration count, so that the names stay "<pair>/ours" and "<pair>/baseline";
// give --benchmark_min_time for more calls.
BENCHMARK(BM_SyncStockOurs)->Name("sync_stock/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncStockBaseline)->Name("sync_stock/baseline")->Unit(benchmark::kMillisecond);
