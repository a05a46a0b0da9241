// The two hot paths of the library end to end, as a host calls them, against
// the least that the same job needs.
//
//  getOrders/<n>   _Bridge::getOrders through the vtable of libbridge.so (loaded
//                  with dlopen, object from its class factory, logged in against
//                  the bench server): the request, the transfer of the reply of n
//                  ORDER records of 10 fields (about 30 MB at 100,000) over
//                  loopback, the parse, the diagnostic file, the conversion, and
//                  the release of the returned recordset;
//                  baseline: the bare receive and parse: libcurl posting the same
//                  request and receiving the same bytes, each piece as it arrives
//                  (16 KiB at most) fed to libxml2's SAX2 push parser with
//                  counting handlers (no tree; the network and DTD loading off,
//                  no entity substitution): the fastest strict parser here and its
//                  fastest feeding (one buffer after the transfer is no faster and
//                  costs the buffer);
//                  getOrders/<n>/expat_one_call (a reference, not a pair): the same
//                  transfer into one buffer, then expat over it in one call.
//  SyncStock/<n>   _Bridge::SyncStock through the vtable with an open in-memory
//                  recordset of n rows of 8 text columns (the host's, from the
//                  recordset component this program links), from its first row:
//                  the walk, the document, its text, the POST, the reply count;
//                  baseline: a streaming writer appending the same escaped pieces
//                  (tags made once, each run of plain characters in one append)
//                  to a std::string reserved at the document's size (never
//                  regrown) from rows held as std::string, and a libcurl
//                  POST of it with the same headers.
// Sizes: $ORLIVEX_BENCH_SIZES (default 1000 10000 100000 1000000). The bench server (bench_server,
// a process of its own) answers; it is given by $ORLIVEX_BENCH_SERVER (its base URL, as
// run_benchmarks.sh sets it), else this program starts one beside itself. The upload side is
// checked on every call: the server answers COUNT 1 only for the exact expected document.
//
// Counters of each run:
//   call_peak_MB  the process's peak resident set during the iterations minus its
//                 resident set just before them: what the calls need beyond their input
//   doc_MB        size of the document's text (the reply, or the upload body)
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <expat.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "automation/oleauto.h"
#include "automation/raii.h"
#include "automation/text.h"
#include "bench_data.h"
#include "fast_parse.h"
#include "orlivex/bridge.h"
#include "recordset/recordset.h"

namespace {

using automation::Bstr;
using automation::ComPtr;
using automation::Variant;

// ---- the bench server ----------------------------------------------------------

// The sizes to run: $ORLIVEX_BENCH_SIZES, else 1000 10000 100000 1000000.
std::vector<int> sizes() {
    std::vector<int> out;
    const char* env = std::getenv("ORLIVEX_BENCH_SIZES");
    std::istringstream in(env && *env ? env : "1000 10000 100000 1000000");
    for (int n; in >> n;)
        if (n > 0) out.push_back(n);
    return out;
}

// The base URL of the bench server: $ORLIVEX_BENCH_SERVER, else one started here
// (bench_server beside this program; it stops when this process ends and its
// standard input closes).
std::string server_base() {
    static const std::string base = [] {
        if (const char* url = std::getenv("ORLIVEX_BENCH_SERVER"); url && *url) {
            std::string s = url;
            if (s.back() != '/') s += '/';
            return s;
        }
        const std::string exe =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bench_server";
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return std::string();
        std::vector<std::string> args{exe};
        for (int n : sizes()) args.push_back(std::to_string(n));
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);  // in[1] stays open for our whole life: the server runs until then
        FILE* f = fdopen(out[0], "r");
        unsigned port = 0;
        if (pid < 0 || !f || std::fscanf(f, "%u", &port) != 1) return std::string();
        return "http://127.0.0.1:" + std::to_string(port) + "/";
    }();
    return base;
}

std::string base_for(int n) { return server_base() + "n" + std::to_string(n) + "/"; }

// ---- memory --------------------------------------------------------------------

double status_mb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = key;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
    return 0;
}

// Measures the peak resident set of the iterations above the resident set at the start.
class CallPeak {
  public:
    CallPeak() : before_(status_mb("VmRSS:")) { std::ofstream("/proc/self/clear_refs") << "5"; }
    double mb() const { return status_mb("VmHWM:") - before_; }

  private:
    double before_;
};

// ---- the library through its binary interface -----------------------------------

struct Library {
    void* handle = nullptr;
    PFN_DllGetClassObject get_class_object = nullptr;
    Library() {
        handle = dlopen(ORLIVEX_BRIDGE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle)
            get_class_object =
                reinterpret_cast<PFN_DllGetClassObject>(dlsym(handle, "DllGetClassObject"));
    }
};

// A new Bridge logged in against the bench server for size n; null on failure.
ComPtr<_Bridge> logged_in_bridge(int n) {
    static Library lib;
    if (!lib.get_class_object) return {};
    ComPtr<IClassFactory> factory;
    ComPtr<_Bridge> bridge;
    if (FAILED(lib.get_class_object(CLSID_Bridge, IID_IClassFactory, factory.put_void())) ||
        FAILED(factory->CreateInstance(nullptr, IID__Bridge, bridge.put_void())))
        return {};
    Bstr user(u"clerk"), password(u"secret"), merchant(automation::from_utf8(bench::kMerchant)),
        url(automation::from_utf8(base_for(n))), company(automation::from_utf8(bench::kCompany));
    BSTR u = user.get(), p = password.get(), m = merchant.get(), l = url.get(), c = company.get();
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (FAILED(bridge->Login(&u, &p, &m, &l, &c, &ok)) || ok != VARIANT_TRUE) return {};
    return bridge;
}

// The diagnostic reply file goes to a drive directory of this run, removed at exit.
struct DriveDirectory {
    std::filesystem::path path;
    DriveDirectory() {
        char pattern[] = "/tmp/orlivex_bench.XXXXXX";
        if (mkdtemp(pattern)) {
            path = pattern;
            setenv("ORLIVEX_DRIVE_C", (path / "drive_c").c_str(), 1);
        }
    }
    ~DriveDirectory() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

// ---- libcurl for the baselines ----------------------------------------------------

// One handle, reused (keep-alive), with the three headers of the exchange.
class CurlPost {
  public:
    template <class Sink>
    CurlPost(const std::string& url, Sink* sink) : curl_(curl_easy_init()) {
        headers_ = curl_slist_append(headers_, "Content-Type: text/xml;charset=utf-8");
        headers_ = curl_slist_append(headers_, "Connection: keep-alive");
        headers_ = curl_slist_append(headers_, "Accept: text/xml, multipart/related,");
        headers_ = curl_slist_append(headers_, "Expect:");
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Sink::write);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, sink);
    }
    ~CurlPost() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(curl_);
    }
    CurlPost(const CurlPost&) = delete;
    CurlPost& operator=(const CurlPost&) = delete;

    bool post(const std::string& body) {
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        return curl_easy_perform(curl_) == CURLE_OK;
    }

  private:
    CURL* curl_;
    curl_slist* headers_ = nullptr;
};

struct Collect {
    std::string body;
    static size_t write(char* data, size_t size, size_t n, void* user) {
        static_cast<Collect*>(user)->body.append(data, size * n);
        return size * n;
    }
};

// ---- getOrders ---------------------------------------------------------------------

struct Counts {
    std::size_t elements = 0;
    std::size_t characters = 0;
};
void XMLCALL count_start(void* user, const XML_Char*, const XML_Char**) {
    ++static_cast<Counts*>(user)->elements;
}
void XMLCALL count_end(void*, const XML_Char*) {}
void XMLCALL count_text(void* user, const XML_Char*, int len) {
    static_cast<Counts*>(user)->characters += static_cast<std::size_t>(len);
}

Counts expat_count(const std::string& text) {
    Counts counts;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &counts);
    XML_SetElementHandler(parser, count_start, count_end);
    XML_SetCharacterDataHandler(parser, count_text);
    const bool ok =
        XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!ok) counts.elements = 0;
    return counts;
}

const std::string kDownloadQuery = std::string("?type=svchdll&mode=dll&comp=") + bench::kCompany;
std::string download_url(int n) {
    return base_for(n) + "api/xml/download/" + bench::kMerchant + kDownloadQuery;
}
std::string upload_url(int n) { return base_for(n) + "api/xml/upload/" + bench::kMerchant; }

void get_orders_ours(benchmark::State& state, int n) {
    DriveDirectory drive;
    ComPtr<_Bridge> bridge = logged_in_bridge(n);
    if (!bridge) {
        state.SkipWithError("cannot load libbridge.so or log in against the bench server");
        return;
    }
    // The reply's size comes from the baseline (the bytes it received): generating
    // the reply here would put 30 MB into this process's peak of its own.
    const CallPeak peak;
    for (auto _ : state) {
        orlivex::_Recordset* rs = nullptr;
        const HRESULT hr = bridge->getOrders(&rs);
        LONG count = 0;
        if (rs) rs->get_RecordCount(&count);
        if (FAILED(hr) || count != n) state.SkipWithError("getOrders did not return the orders");
        if (rs) rs->Release();  // the recordset is freed inside the measurement
    }
    state.counters["call_peak_MB"] = peak.mb();
}

void get_orders_baseline(benchmark::State& state, int n) {
    const std::string request = bench::orders_request();
    bench::FastCount sink;
    CurlPost post(download_url(n), &sink);
    const std::size_t expected_elements =
        1 + static_cast<std::size_t>(n) * (1 + bench::kOrderFields);
    std::size_t bytes = 0;
    const CallPeak peak;
    for (auto _ : state) {
        sink.begin();
        const bool ok = post.post(request) && sink.finish();
        if (!ok || sink.elements != expected_elements)
            state.SkipWithError("the reply did not arrive or parse");
        bytes = sink.bytes;
        benchmark::DoNotOptimize(sink.characters);
    }
    state.counters["call_peak_MB"] = peak.mb();
    state.counters["doc_MB"] = static_cast<double>(bytes) / (1 << 20);
}

void get_orders_expat_one_call(benchmark::State& state, int n) {
    const std::string request = bench::orders_request();
    Collect sink;
    CurlPost post(download_url(n), &sink);
    const std::size_t expected_elements =
        1 + static_cast<std::size_t>(n) * (1 + bench::kOrderFields);
    const CallPeak peak;
    for (auto _ : state) {
        sink.body = std::string();
        const bool ok = post.post(request);
        const Counts counts = expat_count(sink.body);
        if (!ok || counts.elements != expected_elements)
            state.SkipWithError("the reply did not arrive or parse");
        benchmark::DoNotOptimize(counts);
    }
    state.counters["call_peak_MB"] = peak.mb();
    state.counters["doc_MB"] = static_cast<double>(sink.body.size()) / (1 << 20);
}

// ---- SyncStock -----------------------------------------------------------------------

Variant unspecified() {
    Variant v;
    v.get().vt = VT_ERROR;
    v.get().scode = DISP_E_PARAMNOTFOUND;
    return v;
}

// The rows in an open in-memory recordset of adVarWChar columns, on its first row.
ComPtr<recordset::_Recordset> stock_recordset(const std::vector<bench::StockRow>& rows) {
    const Variant none = unspecified();
    ComPtr<recordset::_Recordset> rs;
    ComPtr<recordset::Fields> fields;
    if (FAILED(recordset::create_recordset(rs.put())) || FAILED(rs->get_Fields(fields.put())))
        return {};
    for (const char* name : bench::kStockColumnNames) {
        Bstr column(automation::from_utf8(name));
        if (FAILED(fields->Append(column.get(), recordset::adVarWChar, 255,
                                  recordset::adFldIsNullable, none.get())))
            return {};
    }
    if (FAILED(rs->Open(none.get(), none.get(), recordset::adOpenUnspecified,
                        recordset::adLockUnspecified, recordset::adCmdUnspecified)))
        return {};
    std::vector<ComPtr<recordset::Field>> columns(bench::kStockColumns);
    for (int j = 0; j < bench::kStockColumns; ++j)
        if (FAILED(fields->get_Item(Variant::from_i4(j).get(),
                                    columns[static_cast<std::size_t>(j)].put())))
            return {};
    for (const bench::StockRow& row : rows) {
        if (FAILED(rs->AddNew(none.get(), none.get()))) return {};
        for (std::size_t j = 0; j < row.size(); ++j)
            if (FAILED(columns[j]->put_Value(Variant::from(automation::from_utf8(row[j])).get())))
                return {};
    }
    if (FAILED(rs->MoveFirst())) return {};
    return rs;
}

void sync_stock_ours(benchmark::State& state, int n) {
    ComPtr<recordset::_Recordset> rs = stock_recordset(bench::stock_rows(n));
    ComPtr<_Bridge> bridge = logged_in_bridge(n);
    if (!rs || !bridge) {
        state.SkipWithError("cannot build the recordset, load libbridge.so or log in");
        return;
    }
    std::string expected;
    bench::append_stock_document(expected, bench::stock_rows(n));
    const double doc_mb = static_cast<double>(expected.size()) / (1 << 20);
    expected = std::string();

    const CallPeak peak;
    for (auto _ : state) {
        state.PauseTiming();
        if (FAILED(rs->MoveFirst())) state.SkipWithError("MoveFirst failed");
        state.ResumeTiming();
        recordset::_Recordset* arg = rs.get();
        SHORT count = 0;
        const HRESULT hr = bridge->SyncStock(&arg, &count);
        if (FAILED(hr) || count != 1) state.SkipWithError("the server did not get the document");
    }
    state.counters["call_peak_MB"] = peak.mb();
    state.counters["doc_MB"] = doc_mb;
}

void sync_stock_baseline(benchmark::State& state, int n) {
    const std::vector<bench::StockRow> rows = bench::stock_rows(n);
    Collect sink;
    CurlPost post(upload_url(n), &sink);
    // The floor knows the document's size: its buffer is made once, never regrown.
    std::string first;
    bench::append_stock_document(first, rows);
    const std::size_t size = first.size();
    first = std::string();
    double doc_mb = 0;
    const CallPeak peak;
    for (auto _ : state) {
        sink.body.clear();
        std::string body;
        body.reserve(size);
        bench::append_stock_document(body, rows);
        const bool ok = post.post(body);
        if (!ok || sink.body.find("<COUNT>1</COUNT>") == std::string::npos)
            state.SkipWithError("the server did not get the document");
        doc_mb = static_cast<double>(body.size()) / (1 << 20);
    }
    state.counters["call_peak_MB"] = peak.mb();
    state.counters["doc_MB"] = doc_mb;
}

// ---- registration ------------------------------------------------------------------

void register_all() {
    for (int n : sizes()) {
        const std::string size = std::to_string(n);
        benchmark::RegisterBenchmark(("getOrders/" + size + "/ours").c_str(), get_orders_ours, n)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("getOrders/" + size + "/baseline").c_str(),
                                     get_orders_baseline, n)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("getOrders/" + size + "/expat_one_call").c_str(),
                                     get_orders_expat_one_call, n)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("SyncStock/" + size + "/ours").c_str(), sync_stock_ours, n)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("SyncStock/" + size + "/baseline").c_str(),
                                     sync_stock_baseline, n)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
