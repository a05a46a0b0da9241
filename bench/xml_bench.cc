// The XML document against the least that the same job needs.
//
//  xml_parse_walk        load a reply of 100,000 records of 10 fields into the DOM, read every
//                        record's fields (node name and text, in UTF-16), free the document;
//                        baseline: the fastest strict parse here over the same bytes
//                        (bench/fast_parse.h: libxml2's SAX2 push parser, 16 KiB pieces,
//                        counting handlers, no tree).
//  xml_parse_walk_utf16  the same from a UTF-16 string (what the HTTP reply gives), same baseline.
//  xml_record            what a download's parsing thread does with the same reply: the
//                        recording parse (xml::RecordingParser) in 16 KiB pieces into batches
//                        of 256 KiB that a sink takes and hands back at once (no consumer);
//                        same baseline.
//  xml_utf16_feed        how UTF-16 text reaches expat: ours converts slices to UTF-8, the
//                        baseline hands expat the UTF-16LE bytes; counting handlers on both.
//  xml_build             build an upload document of 100,000 records of 10 elements with
//                        createElement/appendChild/text, take its UTF-8 text, free it;
//                        baseline: a streaming writer appending the same escaped pieces.
//  xml_many_attributes   a hostile reply: one element with 200,000 attributes (2.3 MB), as bytes
//                        (it does not parse: over the bound on one element's attributes);
//                        baseline: expat over the same bytes in one call, counting handlers
//                        (its duplicate check is hashed), which reads it whole.
//  xml_many_declarations the same with 100,000 namespace declarations (1.8 MB).
//  xml_attributes_at_bound  the slowest shape that still parses: 2.3 MB of elements each at
//                        the bound on attributes, loaded into the DOM; same baseline.
// Inputs are generated, deterministic; one field in eight holds an ampersand.
// The ours side of xml_parse_walk also reports the parsed document's heap use
// (doc_bytes) and its ratio to the size of the text it was parsed from.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "automation/text.h"
#include "fast_parse.h"
#include "xml/document.h"
#include "xml/stream.h"

namespace {

constexpr int kRecords = 100000;
constexpr int kFields = 10;
constexpr const char* kFieldNames[kFields] = {"ORDERNO",   "ORDERDATE", "PARTY", "ITEMCODE",
                                              "ITEMNAME",  "QTY",       "RATE",  "AMOUNT",
                                              "NARRATION", "STATUS"};

struct Lcg {
    std::uint32_t s = 12345;
    std::uint32_t next() { return s = s * 1664525u + 1013904223u; }
};

// The value of field f of record r, unescaped.
std::string field_value(int r, int f, Lcg& rng) {
    std::string v;
    switch (f) {
        case 0:
            v = "SO-" + std::to_string(100000 + r);
            break;
        case 1:
            v = "2024-0" + std::to_string(1 + rng.next() % 9) + "-1" +
                std::to_string(rng.next() % 10);
            break;
        case 2:
            v = "Customer " + std::to_string(rng.next() % 5000);
            break;
        case 3:
            v = "IT" + std::to_string(10000 + rng.next() % 90000);
            break;
        case 4:
            v = "Item \xC3\xA9l\xC3\xA9ment " + std::to_string(rng.next() % 700);
            break;
        case 5:
            v = std::to_string(rng.next() % 500);
            break;
        case 6:
            v = std::to_string(rng.next() % 1000) + "." + std::to_string(10 + rng.next() % 90);
            break;
        case 7:
            v = std::to_string(rng.next() % 100000) + ".00";
            break;
        case 8:
            v = "Deliver before noon";
            break;
        default:
            v = rng.next() % 3 ? "OPEN" : "CLOSED";
            break;
    }
    if ((r * kFields + f) % 8 == 0) v += " & Co";
    return v;
}

std::string escaped(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

const std::string& reply_utf8() {
    static const std::string text = [] {
        std::string s;
        s.reserve(32u << 20);
        s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ORDERS>\r\n";
        Lcg rng;
        for (int r = 0; r < kRecords; ++r) {
            s += "<ORDER>";
            for (int f = 0; f < kFields; ++f) {
                s += '<';
                s += kFieldNames[f];
                s += '>';
                s += escaped(field_value(r, f, rng));
                s += "</";
                s += kFieldNames[f];
                s += '>';
            }
            s += "</ORDER>\r\n";
        }
        s += "</ORDERS>\r\n";
        return s;
    }();
    return text;
}

const std::u16string& reply_utf16() {
    static const std::u16string text = automation::from_utf8(reply_utf8());
    return text;
}

// Memory in use by the process: the heap as malloc counts it, and resident
// pages (the document maps its large arrays itself, outside malloc's count).
std::size_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}
std::size_t resident() {
    long total = 0, pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &total, &pages) != 2) pages = 0;
        std::fclose(f);
    }
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Reads what the download conversion reads: every record's fields, name and text.
std::size_t walk(const xml::Document& doc) {
    std::size_t sum = 0;
    const xml::NodeList records = doc.document_element().child_nodes();
    const std::int32_t n = records.length();
    for (std::int32_t i = 0; i < n; ++i) {
        const xml::NodeList fields = records.item(i).child_nodes();
        const std::int32_t m = fields.length();
        for (std::int32_t j = 0; j < m; ++j) {
            const xml::Node field = fields.item(j);
            const std::u16string name = field.node_name();
            const std::u16string text = field.text();
            sum += name.size() + text.size();
        }
    }
    return sum;
}

// ---- parse -----------------------------------------------------------------------

void parse_walk_ours(benchmark::State& state) {
    const std::string& text = reply_utf8();
    {
        // The document's own memory: what the parse left in use, malloc'd or mapped. The
        // parser's transient buffers are freed by then; pages they leave resident count
        // against us, so this errs on the high side.
        const std::size_t heap_before = heap_in_use();
        const std::size_t rss_before = resident();
        auto doc = std::make_unique<xml::Document>();
        if (!doc->load_xml_utf8(text)) state.SkipWithError("reply did not parse");
        const std::size_t heap = heap_in_use() - heap_before;
        const std::size_t rss = resident() - rss_before;
        const std::size_t used = std::max(heap, rss);
        state.counters["doc_bytes"] = static_cast<double>(used);
        state.counters["text_bytes"] = static_cast<double>(text.size());
        state.counters["doc_per_text"] =
            static_cast<double>(used) / static_cast<double>(text.size());
    }
    for (auto _ : state) {
        xml::Document doc;
        if (!doc.load_xml_utf8(text)) state.SkipWithError("reply did not parse");
        benchmark::DoNotOptimize(walk(doc));
    }
}

void parse_walk_utf16_ours(benchmark::State& state) {
    const std::u16string& text = reply_utf16();
    for (auto _ : state) {
        xml::Document doc;
        if (!doc.load_xml(text)) state.SkipWithError("reply did not parse");
        benchmark::DoNotOptimize(walk(doc));
    }
}

struct Counts {
    std::size_t elements = 0;
    std::size_t chars = 0;
};

void XMLCALL count_start(void* u, const XML_Char*, const XML_Char**) {
    ++static_cast<Counts*>(u)->elements;
}
void XMLCALL count_end(void*, const XML_Char*) {}
void XMLCALL count_data(void* u, const XML_Char*, int len) {
    static_cast<Counts*>(u)->chars += static_cast<std::size_t>(len);
}

XML_Parser counting_parser(const char* encoding, Counts& counts) {
    XML_Parser p = XML_ParserCreate(encoding);
    XML_SetUserData(p, &counts);
    XML_SetElementHandler(p, count_start, count_end);
    XML_SetCharacterDataHandler(p, count_data);
    return p;
}

// The fastest strict parse here: libxml2's SAX2 push parser in 16 KiB pieces, counting.
void parse_baseline(benchmark::State& state) {
    const std::string& text = reply_utf8();
    bench::FastCount counts;
    for (auto _ : state) {
        if (!counts.parse(text)) state.SkipWithError("reply did not parse");
        benchmark::DoNotOptimize(counts.elements + counts.characters);
    }
}

// Takes each full batch and hands it back emptied, counting its bytes.
class DiscardingSink final : public xml::BatchSink {
  public:
    xml::EventBatch& next(xml::EventBatch& full) override {
        bytes += full.size();
        full.clear();
        return full;
    }
    std::size_t bytes = 0;
};

void record_ours(benchmark::State& state) {
    const std::string& text = reply_utf8();
    constexpr std::size_t kPiece = 16384;
    for (auto _ : state) {
        DiscardingSink sink;
        xml::EventBatch first;
        xml::RecordingParser parser(sink, first, std::size_t{256} << 10);
        bool ok = true;
        for (std::size_t at = 0; ok && at < text.size(); at += kPiece)
            ok = parser.feed(std::string_view(text).substr(at, kPiece));
        if (!ok || !parser.finish()) state.SkipWithError("reply did not parse");
        benchmark::DoNotOptimize(sink.bytes + parser.current().size());
    }
}

void utf16_feed_ours(benchmark::State& state) {
    const std::u16string& text = reply_utf16();
    for (auto _ : state) {
        Counts counts;
        XML_Parser p = counting_parser("UTF-8", counts);
        std::string buffer;
        std::u16string_view rest = text;
        bool ok = true;
        while (ok) {
            std::size_t n = std::min<std::size_t>(rest.size(), 1 << 16);
            if (n < rest.size() && rest[n - 1] >= 0xD800 && rest[n - 1] <= 0xDBFF) --n;
            buffer.clear();
            automation::append_utf8(buffer, rest.substr(0, n));
            rest.remove_prefix(n);
            ok = XML_Parse(p, buffer.data(), static_cast<int>(buffer.size()), rest.empty()) ==
                 XML_STATUS_OK;
            if (rest.empty()) break;
        }
        if (!ok) state.SkipWithError("reply did not parse");
        XML_ParserFree(p);
        benchmark::DoNotOptimize(counts.elements + counts.chars);
    }
}

void utf16_feed_baseline(benchmark::State& state) {
    const std::u16string& text = reply_utf16();
    for (auto _ : state) {
        Counts counts;
        XML_Parser p = counting_parser("UTF-16LE", counts);
        if (XML_Parse(p, reinterpret_cast<const char*>(text.data()),
                      static_cast<int>(text.size() * 2), XML_TRUE) != XML_STATUS_OK)
            state.SkipWithError("reply did not parse");
        XML_ParserFree(p);
        benchmark::DoNotOptimize(counts.elements + counts.chars);
    }
}

// ---- build -----------------------------------------------------------------------

// Values of 1,009 records, cycled: the upload reads its values from a recordset, not from a
// million-entry table.
constexpr int kValueRecords = 1009;

const std::vector<std::u16string>& upload_values() {
    static const std::vector<std::u16string> values = [] {
        std::vector<std::u16string> v;
        Lcg rng;
        for (int r = 0; r < kValueRecords; ++r)
            for (int f = 0; f < kFields; ++f)
                v.push_back(automation::from_utf8(field_value(r, f, rng)));
        return v;
    }();
    return values;
}

void build_ours(benchmark::State& state) {
    const auto& values = upload_values();
    std::u16string names[kFields];
    for (int f = 0; f < kFields; ++f) names[f] = automation::from_utf8(kFieldNames[f]);
    std::size_t bytes = 0;
    for (auto _ : state) {
        xml::Document doc;
        const xml::Node request = doc.create_element(u"REQUEST");
        doc.append_child(request);
        for (int r = 0; r < kRecords; ++r) {
            const xml::Node record = doc.create_element(u"STOCK");
            request.append_child(record);
            const std::u16string* v =
                &values[static_cast<std::size_t>(r % kValueRecords) * kFields];
            for (int f = 0; f < kFields; ++f) {
                const xml::Node e = doc.create_element(names[f]);
                record.append_child(e);
                e.set_text(v[f]);
            }
        }
        const std::string out = doc.xml_utf8();
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["xml_bytes"] = static_cast<double>(bytes);
}

void put_escaped(std::string& out, std::u16string_view v) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char16_t c = v[i];
        switch (c) {
            case u'&':
                out += "&amp;";
                break;
            case u'<':
                out += "&lt;";
                break;
            case u'>':
                out += "&gt;";
                break;
            case u'\r':
                out += "&#13;";
                break;
            default:
                if (c < 0x80) {
                    out.push_back(static_cast<char>(c));
                } else {
                    std::size_t n = 1;
                    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < v.size()) n = 2;
                    automation::append_utf8(out, v.substr(i, n));
                    i += n - 1;
                }
        }
    }
}

void build_baseline(benchmark::State& state) {
    const auto& values = upload_values();
    std::string names[kFields];
    for (int f = 0; f < kFields; ++f) names[f] = kFieldNames[f];
    for (auto _ : state) {
        std::string out;
        out += "<REQUEST>";
        for (int r = 0; r < kRecords; ++r) {
            out += "<STOCK>";
            const std::u16string* v =
                &values[static_cast<std::size_t>(r % kValueRecords) * kFields];
            for (int f = 0; f < kFields; ++f) {
                out += '<';
                out += names[f];
                out += '>';
                put_escaped(out, v[f]);
                out += "</";
                out += names[f];
                out += '>';
            }
            out += "</STOCK>";
        }
        out += "</REQUEST>";
        benchmark::DoNotOptimize(out.data());
    }
}

// One element holding `count` attributes named `prefix` + index, each `value`.
std::string hostile_element(std::size_t count, const std::string& prefix,
                            const std::string& value) {
    std::string s = "<ORDERS";
    for (std::size_t i = 0; i < count; ++i)
        s.append(" ")
            .append(prefix)
            .append(std::to_string(i))
            .append("=\"")
            .append(value)
            .append("\"");
    return s + "/>";
}

const std::string& many_attributes() {
    static const std::string text = hostile_element(200000, "a", "1");
    return text;
}
const std::string& many_declarations() {
    static const std::string text = hostile_element(100000, "xmlns:p", "u:");
    return text;
}
// Elements at the bound on attributes (kMaxAttributes of bridge/platform/xml/parser_safety.h)
// up to 2.3 MB.
constexpr std::size_t kAttributeBound = 256;
const std::string& attributes_at_bound() {
    static const std::string text = [] {
        const std::string one =
            hostile_element(kAttributeBound, "a", "1").substr(1);  // "ORDERS a0=... />"
        std::string s = "<R>";
        while (s.size() < 2300000) s += "<" + one;
        return s + "</R>";
    }();
    return text;
}

void hostile_ours(benchmark::State& state, const std::string& text, bool parses) {
    for (auto _ : state) {
        xml::Document doc;
        if (doc.load_xml_utf8(text) != parses) state.SkipWithError("unexpected verdict");
        benchmark::DoNotOptimize(doc);
    }
    state.counters["doc_MB"] = static_cast<double>(text.size()) / 1e6;
}
void hostile_expat(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        Counts counts;
        XML_Parser p = counting_parser("UTF-8", counts);
        if (XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_OK)
            state.SkipWithError("expat refused the document");
        XML_ParserFree(p);
        benchmark::DoNotOptimize(counts);
    }
}
void many_attributes_ours(benchmark::State& state) {
    hostile_ours(state, many_attributes(), false);
}
void many_attributes_baseline(benchmark::State& state) { hostile_expat(state, many_attributes()); }
void many_declarations_ours(benchmark::State& state) {
    hostile_ours(state, many_declarations(), false);
}
void many_declarations_baseline(benchmark::State& state) {
    hostile_expat(state, many_declarations());
}
void at_bound_ours(benchmark::State& state) { hostile_ours(state, attributes_at_bound(), true); }
void at_bound_baseline(benchmark::State& state) { hostile_expat(state, attributes_at_bound()); }

BENCHMARK(parse_walk_ours)->Name("xml_parse_walk/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(parse_baseline)->Name("xml_parse_walk/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(parse_walk_utf16_ours)->Name("xml_parse_walk_utf16/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(parse_baseline)->Name("xml_parse_walk_utf16/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(record_ours)->Name("xml_record/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(parse_baseline)->Name("xml_record/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(utf16_feed_ours)->Name("xml_utf16_feed/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(utf16_feed_baseline)->Name("xml_utf16_feed/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(build_ours)->Name("xml_build/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(build_baseline)->Name("xml_build/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(many_attributes_ours)->Name("xml_many_attributes/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(many_attributes_baseline)
    ->Name("xml_many_attributes/baseline")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(many_declarations_ours)
    ->Name("xml_many_declarations/ours")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(many_declarations_baseline)
    ->Name("xml_many_declarations/baseline")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(at_bound_ours)->Name("xml_attributes_at_bound/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(at_bound_baseline)
    ->Name("xml_attributes_at_bound/baseline")
    ->Unit(benchmark::kMillisecond);

}  // namespace
