// The reply-to-recordset conversion against the parse it follows.
//
//  convert_distinct/<n>  a reply of n ORDER records that each use a value name
//                        of their own (n columns, one value a row; about 300 KB
//                        at 10,000): parse into the document, convert to a
//                        recordset, release both;
//                        baseline: the same parse into the document alone.
//  convert_orders/<n>    the ordinary reply of n records of 10 fields (about
//                        30 MB at 100,000), the same two sides.
// The difference of the pair is the conversion; the peak memory above the
// baseline is what the recordset needs.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "automation/raii.h"
#include "bench_data.h"
#include "download/download.h"
#include "xml/document.h"

namespace {

void parse_into(xml::Document& doc, const std::string& reply, benchmark::State& state) {
    if (!doc.load_xml_utf8(reply)) state.SkipWithError("the reply did not parse");
}

void ours(benchmark::State& state, const std::string& reply, int n) {
    for (auto _ : state) {
        xml::Document doc;
        parse_into(doc, reply, state);
        automation::ComPtr<recordset::_Recordset> rs = download::to_recordset(doc);
        LONG count = 0;
        if (!rs || FAILED(rs->get_RecordCount(&count)) || count != n)
            state.SkipWithError("the conversion lost records");
    }
    state.counters["doc_MB"] = static_cast<double>(reply.size()) / (1 << 20);
}

void baseline(benchmark::State& state, const std::string& reply) {
    for (auto _ : state) {
        xml::Document doc;
        parse_into(doc, reply, state);
        benchmark::DoNotOptimize(doc);
    }
    state.counters["doc_MB"] = static_cast<double>(reply.size()) / (1 << 20);
}

// Each reply made once, when its first benchmark runs (so a filtered run makes only its own).
const std::string& reply_of(const char* pair, int n, std::string (*make)(int)) {
    static std::map<std::string, std::string> made;
    auto it = made.find(pair);
    if (it == made.end()) it = made.emplace(pair, make(n)).first;
    return it->second;
}

void register_all() {
    struct Input {
        const char* pair;
        int n;
        std::string (*make)(int);
    };
    for (const Input& in : {Input{"convert_distinct/10000", 10000, bench::distinct_names_reply},
                            Input{"convert_orders/100000", 100000, bench::orders_reply}}) {
        const int n = in.n;
        auto make = in.make;
        const char* pair = in.pair;
        benchmark::RegisterBenchmark((std::string(in.pair) + "/ours").c_str(),
                                     [n, make, pair](benchmark::State& s) {
                                         ours(s, reply_of(pair, n, make), n);
                                     })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string(in.pair) + "/baseline").c_str(),
                                     [n, make, pair](benchmark::State& s) {
                                         baseline(s, reply_of(pair, n, make));
                                     })
            ->Unit(benchmark::kMillisecond);
    }
}

const bool registered = (register_all(), true);

}  // namespace
