// getOrders of a large orders reply, end to end (request, HTTP transfer over
// loopback, parse, diagnostic file, presence test, conversion, freeing the
// recordset), against expat parsing the same bytes with counting handlers only.
//
// The reply: 100,000 ORDER records of 10 fields each (about 30 MB), generated
// deterministically; one field in eight holds "&amp;".
//
// The pair get_orders/ours and get_orders/baseline (run_benchmarks.sh compares
// them). Counters of the ours run:
//   peak_rss_MB  the process's peak resident set over the iterations alone (the
//                reply text and the server are set up before the peak is reset)
//   body_MB      size of the reply
#include <benchmark/benchmark.h>
#include <expat.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "automation/text.h"
#include "download/download.h"
#include "test_http_server.h"

namespace {

constexpr int kOrders = 100000;

const char* const kFieldNames[10] = {"ORDERNO",  "ORDERDATE", "CUSTOMER", "ITEMCODE", "ITEMNAME",
                                     "QUANTITY", "RATE",      "AMOUNT",   "ADDRESS",  "REMARKS"};

// Builds the reply from a fixed seed, so each run parses the same bytes. The 32 MiB reserved up
// front spare the string from growing by repeated copies.
std::string make_reply() {
    std::string out;
    out.reserve(32u << 20);
    out += "<ORDERS>\n";
    unsigned long state = 12345;
    auto next = [&state] {
        // A linear congruential step that wraps modulo 2^64. The low bits of such a generator
        // repeat with short periods, so only the top 31 are used.
        state = state * 6364136223846793005ul + 1442695040888963407ul;
        return static_cast<unsigned>(state >> 33);
    };
    // Runs on across records, and since 8 does not divide 10 the marked column shifts: record 0
    // has it in columns 0 and 8, record 1 in 6, record 2 in 4, record 3 in 2, then the pattern
    // repeats.
    long field = 0;
    char value[64];
    for (int i = 0; i < kOrders; ++i) {
        out += "<ORDER>";
        for (int j = 0; j < 10; ++j, ++field) {
            const unsigned r = next();
            switch (j) {
                case 0:
                    std::snprintf(value, sizeof value, "SO-%07d", i);
                    break;
                case 1:
                    // 1 + r % 28 keeps the day within 1 to 28, which exists in every month.
                    std::snprintf(value, sizeof value, "2024-%02u-%02u", 1 + r % 12, 1 + r % 28);
                    break;
                case 2:
                    std::snprintf(value, sizeof value, "Cust %05u", r % 100000);
                    break;
                case 3:
                    std::snprintf(value, sizeof value, "ITM%06u", r % 1000000);
                    break;
                case 4:
                    std::snprintf(value, sizeof value, "Widget %04u", r % 10000);
                    break;
                case 5:
                    std::snprintf(value, sizeof value, "%u", 1 + r % 500);
                    break;
                case 6:
                    // For r = 123456 this is 3456.56.
                    std::snprintf(value, sizeof value, "%u.%02u", r % 10000, r % 100);
                    break;
                case 7:
                    std::snprintf(value, sizeof value, "%u.%02u", r % 1000000, r % 97);
                    break;
                case 8:
                    std::snprintf(value, sizeof value, "%u Station Rd %u", r % 999, r % 50);
                    break;
                default:
                    std::snprintf(value, sizeof value, "Before %u:00", r % 24);
                    break;
            }
            out += '<';
            out += kFieldNames[j];
            out += '>';
            // Written already escaped, so the parser has an entity to decode; the generated values
            // themselves hold nothing that needs escaping.
            if (field % 8 == 0) {
                out += "S &amp; S ";
            }
            out += value;
            out += "</";
            out += kFieldNames[j];
            out += '>';
        }
        out += "</ORDER>\n";
    }
    out += "</ORDERS>\n";
    return out;
}

const std::string& reply() {
    static const std::string body = make_reply();
    return body;
}

// Filled by the handlers through the user pointer. The text is counted in decoded UTF-8 bytes, so
// an escaped ampersand adds 1.
struct Counts {
    std::size_t elements = 0;
    std::size_t characters = 0;
};

void XMLCALL on_start(void* user, const XML_Char*, const XML_Char**) {
    ++static_cast<Counts*>(user)->elements;
}
void XMLCALL on_end(void*, const XML_Char*) {}
void XMLCALL on_text(void* user, const XML_Char*, int len) {
    // Expat may hand over one text in several calls, so the lengths are added up.
    static_cast<Counts*>(user)->characters += static_cast<std::size_t>(len);
}

// Parses the reply with expat and counting handlers alone.
Counts expat_parse(const std::string& text) {
    Counts counts;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &counts);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    // The last argument marks the final piece, so an element left open is an error here and not a
    // wait for more input.
    const bool ok =
        XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    // Zero elements signals a failed parse, as the root alone would make it 1.
    if (!ok) counts.elements = 0;
    return counts;
}

// Peak resident set since the last reset, in MB (VmHWM of /proc/self/status).
double peak_rss_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The line is in kB, so 51200 there returns 50.
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// On Linux, writing 5 here sets VmHWM back to the current resident size, so earlier peaks no
// longer count.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_ExpatParse(benchmark::State& state) {
    const std::string& text = reply();
    for (auto _ : state) {
        Counts counts = expat_parse(text);
        // One ORDERS and, for each order, one ORDER with ten fields: 1 + 100,000 * 11 = 1,100,001.
        if (counts.elements != 1 + kOrders * 11u)
            state.SkipWithError("expat did not parse the reply");
        benchmark::DoNotOptimize(counts);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_GetOrders(benchmark::State& state) {
    const std::string& text = reply();
    namespace fs = std::filesystem;
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/download_bench.XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("cannot make a temporary directory");
        return;
    }
    const fs::path temp = pattern;
    setenv("ORLIVEX_DRIVE_C", (temp / "drive_c").c_str(), 1);

    http::testing::TestHttpServer server;
    exchange::Session session;
    session.serverurl = automation::from_utf8(server.url("/"));
    session.loggedin = VARIANT_TRUE;
    session.strmerchant = u"M1";
    session.strCompany = u"C1";

    reset_peak_rss();
    for (auto _ : state) {
        state.PauseTiming();
        // One reply per iteration, queued while the timer is stopped.
        server.enqueue(http::testing::Reply::ok(text));
        state.ResumeTiming();

        {
            // download::kOrders tells run what to fetch; the plain kOrders below is this file's
            // record count.
            automation::ComPtr<recordset::_Recordset> rs =
                download::run(download::kOrders, session);
            LONG count = 0;
            if (rs) rs->get_RecordCount(&count);
            // count stays 0 when run returns no recordset, so that case fails here too.
            if (count != kOrders || session.hasOrder != VARIANT_TRUE) {
                state.SkipWithError("the reply did not come back as its recordset");
            }
        }  // the recordset is freed here, inside the measurement
    }
    // Read before the clean-up below, so that work cannot raise the figure.
    state.counters["peak_rss_MB"] = peak_rss_mb();
    state.counters["body_MB"] = static_cast<double>(text.size()) / (1 << 20);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));

    server.stop();
    unsetenv("ORLIVEX_DRIVE_C");
    std::error_code ec;
    // With an error code passed, a failed removal does not throw.
    fs::remove_all(temp, ec);
}

}  // namespace

BENCHMARK(BM_GetOrders)->Name("get_orders/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpatParse)->Name("get_orders/baseline")->Unit(benchmark::kMillisecond);
