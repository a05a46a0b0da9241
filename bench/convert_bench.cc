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
//  recordset_walk/<n>    every value of the recordset of the ordinary reply of n
//                        records read through Field.Value, row by row, as a
//                        host walks it (MoveFirst, then each Field's Value and
//                        MoveNext to EOF); baseline: the same texts, kept as
//                        strings, each made into the host's string and freed
//                        (the least any walk does). Counter store_MB: the
//                        memory the recordset holds (the process's growth
//                        while it is made).
//  recordset_read/<n>    the same recordset's texts read as the uploads read
//                        them (recordset::Reader, row by row, each text's
//                        bytes touched); baseline: the same texts kept as
//                        strings, each one's bytes touched.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "automation/raii.h"
#include "bench_data.h"
#include "download/download.h"
#include "recordset/reader.h"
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

// Memory the process has allocated and not freed, MB (resident or not: memory
// freed by an earlier benchmark may be handed out again without a new page).
double resident_mb() {
    return static_cast<double>(mallinfo2().uordblks + mallinfo2().hblkhd) / (1 << 20);
}

automation::ComPtr<recordset::_Recordset> orders_recordset(const std::string& reply,
                                                           double& store_mb) {
    xml::Document doc;
    if (!doc.load_xml_utf8(reply)) return {};
    const double before = resident_mb();
    automation::ComPtr<recordset::_Recordset> rs = download::to_recordset(doc);
    store_mb = resident_mb() - before;
    return rs;
}

void walk_ours(benchmark::State& state, const std::string& reply) {
    double store_mb = 0;
    automation::ComPtr<recordset::_Recordset> rs = orders_recordset(reply, store_mb);
    automation::ComPtr<recordset::Fields> fields;
    if (!rs || FAILED(rs->get_Fields(fields.put()))) return state.SkipWithError("no recordset");
    LONG count = 0;
    fields->get_Count(&count);
    std::vector<automation::ComPtr<recordset::Field>> columns(static_cast<std::size_t>(count));
    for (LONG j = 0; j < count; ++j)
        fields->get_Item(automation::Variant::from_i4(j).get(),
                         columns[static_cast<std::size_t>(j)].put());
    std::size_t units = 0;
    for (auto _ : state) {
        rs->MoveFirst();
        for (VARIANT_BOOL eof = VARIANT_FALSE; rs->get_EOF(&eof), eof == VARIANT_FALSE;
             rs->MoveNext()) {
            for (auto& f : columns) {
                VARIANT v;
                VariantInit(&v);
                f->get_Value(&v);
                if (v.vt == VT_BSTR) units += SysStringLen(v.bstrVal);
                VariantClear(&v);
            }
        }
    }
    benchmark::DoNotOptimize(units);
    state.counters["store_MB"] = store_mb;
    state.counters["doc_MB"] = static_cast<double>(reply.size()) / (1 << 20);
}

void walk_baseline(benchmark::State& state, const std::string& reply) {
    // The same texts, read once from a recordset of the same reply into strings.
    double store_mb = 0;
    std::vector<std::u16string> texts;
    {
        automation::ComPtr<recordset::_Recordset> rs = orders_recordset(reply, store_mb);
        automation::ComPtr<recordset::Fields> fields;
        if (!rs || FAILED(rs->get_Fields(fields.put()))) return state.SkipWithError("no recordset");
        LONG count = 0;
        fields->get_Count(&count);
        for (VARIANT_BOOL eof = VARIANT_FALSE; rs->get_EOF(&eof), eof == VARIANT_FALSE;
             rs->MoveNext())
            for (LONG j = 0; j < count; ++j) {
                automation::ComPtr<recordset::Field> f;
                fields->get_Item(automation::Variant::from_i4(j).get(), f.put());
                automation::Variant v;
                f->get_Value(v.put());
                texts.push_back(v.vt() == VT_BSTR
                                    ? std::u16string(automation::bstr_view(v.get().bstrVal))
                                    : std::u16string());
            }
    }
    std::size_t units = 0;
    for (auto _ : state) {
        for (const std::u16string& t : texts) {
            BSTR b = SysAllocStringLen(t.data(), static_cast<UINT>(t.size()));
            units += SysStringLen(b);
            SysFreeString(b);
        }
    }
    benchmark::DoNotOptimize(units);
    state.counters["doc_MB"] = static_cast<double>(reply.size()) / (1 << 20);
}

// What a reader does with a text at least: its length and its bytes (the last one, as a
// writer reaches it).
std::size_t touch(const recordset::Reader::Text& t) {
    if (t.narrow) return t.latin1.size() + (t.latin1.empty() ? 0 : t.latin1.back());
    return t.wide.size() + (t.wide.empty() ? 0 : t.wide.back());
}

// The orders' recordset as the uploads read it: its text reader and its width.
struct ReadRecords {
    automation::ComPtr<recordset::_Recordset> rs;
    recordset::Reader reader = recordset::Reader::of(nullptr);
    LONG columns = 0;
};

// False when the reply gives no recordset of the service's own.
bool read_records(const std::string& reply, ReadRecords& out, double& store_mb) {
    out.rs = orders_recordset(reply, store_mb);
    out.reader = recordset::Reader::of(out.rs.get());
    automation::ComPtr<recordset::Fields> fields;
    if (!out.rs || !out.reader || FAILED(out.rs->get_Fields(fields.put()))) return false;
    fields->get_Count(&out.columns);
    return true;
}

// Hands `visit` every value from the first row on, as the reader gives it (`is_text` false
// where it gives none); stops where `visit` says false.
template <class Visit>
void each_value(const ReadRecords& r, Visit&& visit) {
    r.rs->MoveFirst();
    for (VARIANT_BOOL eof = VARIANT_FALSE; r.rs->get_EOF(&eof), eof == VARIANT_FALSE;
         r.rs->MoveNext()) {
        for (LONG j = 0; j < r.columns; ++j) {
            recordset::Reader::Text t;
            const bool is_text = r.reader.text(static_cast<std::size_t>(j), t);
            if (!visit(is_text, t)) return;
        }
    }
}

void read_ours(benchmark::State& state, const std::string& reply) {
    double store_mb = 0;
    ReadRecords records;
    if (!read_records(reply, records, store_mb)) return state.SkipWithError("no recordset");
    std::size_t sum = 0;
    for (auto _ : state) {
        each_value(records, [&](bool is_text, const recordset::Reader::Text& t) {
            if (is_text) sum += touch(t);
            return true;
        });
    }
    benchmark::DoNotOptimize(sum);
    state.counters["store_MB"] = store_mb;
}

void read_baseline(benchmark::State& state, const std::string& reply) {
    double store_mb = 0;
    std::vector<std::string> texts;
    {
        ReadRecords records;
        if (!read_records(reply, records, store_mb)) return state.SkipWithError("no recordset");
        bool latin1 = true;
        each_value(records, [&](bool is_text, const recordset::Reader::Text& t) {
            latin1 = is_text && t.narrow;
            if (latin1) texts.emplace_back(t.latin1);
            return latin1;
        });
        if (!latin1) return state.SkipWithError("a value that is not Latin-1 text");
    }
    std::size_t sum = 0;
    for (auto _ : state) {
        for (const std::string& s : texts) {
            recordset::Reader::Text t;
            t.narrow = true;
            t.latin1 = s;
            sum += touch(t);
        }
    }
    benchmark::DoNotOptimize(sum);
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
        benchmark::RegisterBenchmark(
            (std::string(in.pair) + "/ours").c_str(),
            [n, make, pair](benchmark::State& s) { ours(s, reply_of(pair, n, make), n); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(
            (std::string(in.pair) + "/baseline").c_str(),
            [n, make, pair](benchmark::State& s) { baseline(s, reply_of(pair, n, make)); })
            ->Unit(benchmark::kMillisecond);
    }
}

void register_walk() {
    const int n = 100000;
    benchmark::RegisterBenchmark("recordset_walk/100000/ours", [n](benchmark::State& s) {
        walk_ours(s, reply_of("convert_orders/100000", n, bench::orders_reply));
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("recordset_walk/100000/baseline", [n](benchmark::State& s) {
        walk_baseline(s, reply_of("convert_orders/100000", n, bench::orders_reply));
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("recordset_read/100000/ours", [n](benchmark::State& s) {
        read_ours(s, reply_of("convert_orders/100000", n, bench::orders_reply));
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("recordset_read/100000/baseline", [n](benchmark::State& s) {
        read_baseline(s, reply_of("convert_orders/100000", n, bench::orders_reply));
    })->Unit(benchmark::kMillisecond);
}

const bool registered = (register_all(), register_walk(), true);

}  // namespace
