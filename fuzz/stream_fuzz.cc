// The streamed reply against the tree's, and against libxml2's own tree, on any bytes.
//
// Input: the first byte picks the reply's Content-Type (of kContentTypes), the
// second seeds the places where the body is cut into pieces; the rest is the
// body. The tree's result is worked out here as the exchange and the download
// make it: the bytes parsed as they stand when the body decodes as UTF-8, else
// (or when that fails) its decoded text; the document saved; the recordset
// converted when an ORDER element is in it. The stream (download::ReplyStream,
// the pieces fed one by one) must give the same verdicts, the same recordset
// (columns, types, every value, order) and the same diagnostic file, byte for
// byte. Any difference aborts.
//
// Both of those share the record builder and the writer, so the stream is also
// held against a model that shares nothing with them: the decoded text as
// libxml2's own DOM parser builds it (xmlReadMemory, entities substituted, an
// external one read as nothing), walked here into the records and the text the
// rules say: one record per child of the document element, a column per
// distinct field name in first-met order, each value by the `text` rule, the
// last of a name winning; the document written without indentation, CR LF
// after each top-level node. A document libxml2 refuses must be refused by
// ours (which has bounds of its own, so it may refuse more); one both accept
// must give the model's records and, when it is written in UTF-8 with no
// namespace declaration (whose place among the attributes libxml2's tree
// does not keep), the model's file.
//
// The stream records its parse into batches of a quarter megabyte, so the
// input of a fuzz run fits in one: the decoded text is also recorded into
// batches of a few bytes (the seed picks how many) and replayed, and must give
// every event the stream's parser hands over directly, in the same order.
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "automation/error.h"
#include "automation/text.h"
#include "download/download.h"
#include "http/body.h"
#include "reply_stream.h"
#include "xml/document.h"
#include "xml/stream.h"

namespace {

using automation::Bstr;
using automation::ComPtr;
using automation::Variant;

const char* const kContentTypes[] = {"text/xml",
                                     "text/xml; charset=utf-8",
                                     "text/xml; charset=utf-16",
                                     "text/xml; charset=utf-16be",
                                     "text/xml; charset=iso-8859-1",
                                     "text/xml; charset=windows-1252"};

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "stream_fuzz: %s\n", what);
        std::abort();
    }
}

std::string dump(recordset::_Recordset* rs) {
    if (!rs) return "(none)";
    std::string out;
    ComPtr<recordset::Fields> fields;
    rs->get_Fields(fields.put());
    LONG count = 0;
    fields->get_Count(&count);
    std::vector<ComPtr<recordset::Field>> field(static_cast<std::size_t>(count));
    for (LONG i = 0; i < count; ++i) {
        Variant index = Variant::from_i4(i);
        fields->get_Item(index.get(), field[static_cast<std::size_t>(i)].put());
        Bstr name;
        LONG type = 0, size = 0, attributes = 0;
        field[static_cast<std::size_t>(i)]->get_Name(name.put());
        field[static_cast<std::size_t>(i)]->get_Type(&type);
        field[static_cast<std::size_t>(i)]->get_DefinedSize(&size);
        field[static_cast<std::size_t>(i)]->get_Attributes(&attributes);
        out += "[" + automation::to_utf8(name.view()) + " " + std::to_string(type) + " " +
               std::to_string(size) + " " + std::to_string(attributes) + "]";
    }
    VARIANT_BOOL eof = VARIANT_TRUE;
    rs->MoveFirst();  // read from the first record, however often it is read
    for (rs->get_EOF(&eof); eof == VARIANT_FALSE; rs->get_EOF(&eof)) {
        out += "\n";
        for (auto& f : field) {
            Variant v;
            f->get_Value(v.put());
            out += v.vt() == VT_NULL
                       ? "|Null"
                       : "|'" + automation::to_utf8(automation::bstr_view(v.get().bstrVal)) + "'";
        }
        rs->MoveNext();
    }
    return out;
}

std::filesystem::path drive() {
    static const std::filesystem::path d = [] {
        char pattern[] = "/tmp/stream_fuzz.XXXXXX";
        require(mkdtemp(pattern) != nullptr, "no temporary directory");
        std::filesystem::path p = std::filesystem::path(pattern) / "drive_c";
        setenv("ORLIVEX_DRIVE_C", p.c_str(), 1);
        return p;
    }();
    return d;
}

std::optional<std::string> take_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    std::filesystem::remove(path);
    return bytes;
}

// ---- The model, from libxml2's tree -----------------------------------------------

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool only_space(const std::string& s) {
    for (char c : s)
        if (!is_space(c)) return false;
    return true;
}
std::string content_of(const xmlNode* n) {
    xmlChar* c = xmlNodeGetContent(n);
    std::string out = c ? reinterpret_cast<const char*>(c) : "";
    xmlFree(c);
    return out;
}
std::string qualified_name(const xmlNode* n) {
    std::string name = reinterpret_cast<const char*>(n->name);
    if (n->ns && n->ns->prefix) name = reinterpret_cast<const char*>(n->ns->prefix) + (":" + name);
    return name;
}

// A child as the rules see it: adjacent text is one node; white space alone is only a mark.
struct Item {
    enum Kind { element, text, cdata, comment, pi, space } kind;
    const xmlNode* node = nullptr;
    std::string data;  // text, cdata, comment, PI data
};

void collect(const xmlNode* first, std::vector<Item>& out) {
    for (const xmlNode* n = first; n; n = n->next) {
        switch (n->type) {
            case XML_ELEMENT_NODE:
                out.push_back({Item::element, n, {}});
                break;
            case XML_TEXT_NODE:
                if (!out.empty() && out.back().kind == Item::text)
                    out.back().data += content_of(n);
                else
                    out.push_back({Item::text, n, content_of(n)});
                break;
            case XML_CDATA_SECTION_NODE:
                out.push_back({Item::cdata, n, content_of(n)});
                break;
            case XML_COMMENT_NODE:
                out.push_back({Item::comment, n, content_of(n)});
                break;
            case XML_PI_NODE:
                out.push_back({Item::pi, n, content_of(n)});
                break;
            case XML_ENTITY_REF_NODE:  // not with substitution; read through if it comes
                collect(n->children, out);
                break;
            default:
                break;  // the document type and its declarations are not part of the tree
        }
    }
}
std::vector<Item> items(const xmlNode* first) {
    std::vector<Item> raw, out;
    collect(first, raw);
    for (Item& i : raw) {
        if (i.kind == Item::text && only_space(i.data)) i.kind = Item::space;
        out.push_back(std::move(i));
    }
    return out;
}

std::string name_of(const Item& i) {
    switch (i.kind) {
        case Item::element:
            return qualified_name(i.node);
        case Item::text:
            return "#text";
        case Item::cdata:
            return "#cdata-section";
        case Item::comment:
            return "#comment";
        case Item::pi:
            return reinterpret_cast<const char*>(i.node->name);
        case Item::space:
            break;
    }
    return {};
}

// The `text` rule: descendant text and CDATA in order, one space where white
// space stood between two pieces, leading white space trimmed up to the first
// text, trailing white space trimmed.
struct TextRule {
    std::string out;
    bool content = false, space = false, trimming = true;
    void walk(const xmlNode* element) {
        for (const Item& i : items(element->children)) {
            if (i.kind == Item::space) {
                space = true;
            } else if (i.kind == Item::element) {
                walk(i.node);
            } else if (i.kind == Item::text || i.kind == Item::cdata) {
                std::string_view d = i.data;
                if (trimming && i.kind == Item::text) {
                    while (!d.empty() && is_space(d.front())) d.remove_prefix(1);
                    if (d.empty()) continue;
                }
                trimming = false;
                if (space && content) out += ' ';
                space = false;
                content = true;
                out += d;
            }
        }
    }
    std::string value() {
        while (!out.empty() && is_space(out.back())) out.pop_back();
        return out;
    }
};

std::string model_records(const xmlDoc* doc) {
    std::vector<std::string> columns;
    std::vector<std::map<std::string, std::string>> rows;
    const xmlNode* root = xmlDocGetRootElement(doc);
    for (const Item& record : items(root->children)) {
        if (record.kind == Item::space) continue;
        auto& row = rows.emplace_back();
        if (record.kind != Item::element) continue;
        for (const Item& field : items(record.node->children)) {
            if (field.kind == Item::space) continue;
            const std::string name = name_of(field);
            if (std::find(columns.begin(), columns.end(), name) == columns.end())
                columns.push_back(name);
            if (field.kind == Item::element) {
                TextRule t;
                t.walk(field.node);
                row[name] = t.value();
            } else {
                row[name] = field.data;
            }
        }
    }
    std::string out;
    for (const auto& c : columns) out += "[" + c + " 200 300 32]";
    for (const auto& row : rows) {
        out += "\n";
        for (const auto& c : columns) {
            const auto it = row.find(c);
            out += it == row.end() ? "|Null" : "|'" + it->second + "'";
        }
    }
    return out;
}

std::string escaped(std::string_view s, bool attribute) {
    std::string out;
    for (char c : s) {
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
            case '\r':
                out += "&#13;";
                break;
            case '"':
                out += attribute ? "&quot;" : "\"";
                break;
            case '\t':
                out += attribute ? "&#9;" : "\t";
                break;
            case '\n':
                out += attribute ? "&#10;" : "\r\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The document as written, or nothing when a namespace declaration is in it.
std::optional<std::string> model_text(const xmlDoc* doc) {
    bool namespaces = false;
    std::string out;
    const auto write = [&](const auto& self, const Item& i) -> void {
        switch (i.kind) {
            case Item::element: {
                if (i.node->nsDef) namespaces = true;
                out += "<" + qualified_name(i.node);
                for (const xmlAttr* a = i.node->properties; a; a = a->next) {
                    if (a->ns) namespaces = true;
                    out += " " + std::string(reinterpret_cast<const char*>(a->name)) + "=\"" +
                           escaped(content_of(reinterpret_cast<const xmlNode*>(a)), true) + "\"";
                }
                std::vector<Item> children = items(i.node->children);
                std::erase_if(children, [](const Item& c) { return c.kind == Item::space; });
                if (children.empty()) {
                    out += "/>";
                } else {
                    out += ">";
                    for (const Item& c : children) self(self, c);
                    out += "</" + qualified_name(i.node) + ">";
                }
                break;
            }
            case Item::text:
                out += escaped(i.data, false);
                break;
            case Item::cdata:
                out += "<![CDATA[" + i.data + "]]>";
                break;
            case Item::comment:
                out += "<!--" + i.data + "-->";
                break;
            case Item::pi:
                out += "<?" + name_of(i) + (i.data.empty() ? "" : " " + i.data) + "?>";
                break;
            case Item::space:
                break;
        }
    };
    for (const Item& i : items(doc->children)) {
        if (i.kind == Item::space) continue;
        write(write, i);
        out += "\r\n";
    }
    if (namespaces) return std::nullopt;
    return out;
}

std::size_t count_orders(const xmlNode* n) {
    std::size_t count = 0;
    for (; n; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && qualified_name(n) == "ORDER") ++count;
        if (n->type == XML_ELEMENT_NODE || n->type == XML_ENTITY_REF_NODE)
            count += count_orders(n->children);
    }
    return count;
}

// An external entity read as nothing, as the library reads one.
xmlParserInputPtr no_external_entity(const char*, const char*, xmlParserCtxtPtr ctxt) {
    return xmlNewStringInputStream(ctxt, reinterpret_cast<const xmlChar*>(""));
}

// The stream against the model of libxml2's tree of the same decoded text.
void against_libxml2(const std::string& text, const download::ReplyStream::Outcome& streamed,
                     const std::optional<std::string>& stream_file) {
    static const bool loader = [] {
        xmlSetExternalEntityLoader(no_external_entity);
        return true;
    }();
    (void)loader;
    // HUGE: no depth bound of the tree builder (ours is 5000) nor others of
    // its own; ours then refuses what libxml2 accepts, never the other way.
    const int options = XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_OLD10 | XML_PARSE_IGNORE_ENC |
                        XML_PARSE_HUGE | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    xmlDocPtr doc =
        xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", options);
    if (!doc) {
        require(!streamed.parsed, "the stream parsed what libxml2 refuses");
        return;
    }
    if (streamed.parsed && xmlDocGetRootElement(doc)) {
        const bool counted = count_orders(doc->children) > 0;
        require(streamed.counted == counted, "the stream and libxml2's tree disagree on ORDER");
        if (counted && dump(streamed.recordset.get()) != model_records(doc)) {
            std::fprintf(stderr, "stream: [%s]\nmodel:  [%s]\n",
                         dump(streamed.recordset.get()).c_str(), model_records(doc).c_str());
            require(false, "the stream's recordset differs from libxml2's tree");
        }
        // The file's text, when it is written in UTF-8: after a declaration that names no encoding.
        // A file that does not begin with '<' is in another encoding (the
        // code page a declaration named, UTF-7's "+ADw-" among them).
        std::optional<std::string> file;
        if (stream_file && (stream_file->empty() || stream_file->front() == '<'))
            file = stream_file;
        // A declaration: "<?xml" and white space (a processing instruction's target may begin so).
        if (file && file->size() > 5 && file->rfind("<?xml", 0) == 0 &&
            std::string_view(" \t\r\n").find((*file)[5]) != std::string_view::npos) {
            const std::size_t end = file->find("?>\r\n");
            if (end == std::string::npos ||
                file->substr(0, end).find("encoding") != std::string::npos)
                file.reset();
            else
                file->erase(0, end + 4);
        }
        const std::optional<std::string> model = model_text(doc);
        if (file && model)
            require(*file == *model, "the stream's copy differs from libxml2's tree");
    }
    xmlFreeDoc(doc);
}

// Every event as a line, for comparing two ways of getting them.
class EventLog final : public xml::ContentHandler {
  public:
    std::string lines;
    void declaration(const xml::Declaration& d) override {
        add('D', d.present, d.version + "|" + d.encoding + "|" + d.standalone);
    }
    void start_element(std::string_view name, std::span<const Attribute> attributes,
                       bool space) override {
        std::string all(name);
        for (const Attribute& a : attributes) ((all += ' ').append(a.name) += '=').append(a.value);
        add('S', space, all);
    }
    void end_element(bool space) override { add('E', space, ""); }
    void text(std::string_view data, bool space) override { add('T', space, data); }
    void cdata(std::string_view data, bool space) override { add('C', space, data); }
    void comment(std::string_view data, bool space) override { add('M', space, data); }
    void processing_instruction(std::string_view target, std::string_view data,
                                bool space) override {
        add('P', space, std::string(target) + "|" + std::string(data));
    }

  private:
    void add(char what, bool flag, std::string_view data) {
        lines += what;
        lines += flag ? '+' : '-';
        lines.append(std::to_string(data.size())) += ':';
        lines.append(data) += '\n';
    }
};

// Replays each batch as the parser hands it over.
class Replaying final : public xml::BatchSink {
  public:
    explicit Replaying(xml::Replayer& r) : replayer_(r) {}
    xml::EventBatch& next(xml::EventBatch& full) override {
        replayer_.replay(full);
        full.clear();
        return full;
    }

  private:
    xml::Replayer& replayer_;
};

// The text recorded in batches of `batch` bytes and replayed against the stream's own events.
void recorded_against_streamed(std::string_view text, std::size_t batch, std::size_t piece) {
    EventLog direct;
    xml::StreamParser parser(direct);
    bool ok = true;
    for (std::size_t at = 0; ok && at < text.size(); at += piece)
        ok = parser.feed(text.substr(at, piece));
    ok = parser.finish() && ok;

    EventLog replayed;
    xml::Replayer replayer(replayed);
    Replaying sink(replayer);
    xml::EventBatch first;
    xml::RecordingParser recording(sink, first, batch);
    bool recorded = true;
    for (std::size_t at = 0; recorded && at < text.size(); at += piece)
        recorded = recording.feed(text.substr(at, piece));
    recorded = recording.finish() && recorded;
    require(recorded == ok, "the recorded parse and the stream disagree on whether it parsed");
    if (!ok) return;
    replayer.replay(recording.current());
    replayer.finish();
    require(replayed.lines == direct.lines, "the replayed events differ from the stream's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string type = kContentTypes[data[0] % std::size(kContentTypes)];
    std::mt19937 cuts(data[1]);
    const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::filesystem::path dir = drive();

    // The tree's way.
    http::TextDecoder decoder(type);
    std::string text;
    decoder.decode(body, text);
    decoder.finish(text);
    xml::Document reply;
    bool parsed = decoder.utf8() && reply.load_xml_utf8(body);
    if (!parsed) parsed = reply.load_xml(automation::from_utf8(text));
    try {
        reply.save(u"C:\\xml.xml");
    } catch (const automation::Error&) {
    }
    const std::optional<std::string> tree_file = take_file(dir / "xml.xml");
    const bool counted = parsed && reply.get_elements_by_tag_name(u"ORDER").length() > 0;
    ComPtr<recordset::_Recordset> tree_rs;
    if (counted) tree_rs = download::to_recordset(reply);

    // The stream's.
    download::ReplyStream stream(download::kOrders);
    stream.begin(type, static_cast<long long>(body.size()));
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t n = 1 + cuts() % 4096;
        stream.piece(std::string_view(body).substr(at, n));
        at += n;
    }
    download::ReplyStream::Outcome streamed = stream.finish();
    const std::optional<std::string> stream_file = take_file(dir / "xml.xml");

    require(streamed.parsed == parsed, "the paths disagree on whether the reply parsed");
    require(streamed.counted == counted, "the paths disagree on the counted element");
    require(!streamed.conversion_error, "the stream's conversion failed");
    require(dump(streamed.recordset.get()) == dump(tree_rs.get()), "the recordsets differ");
    require(stream_file == tree_file, "the diagnostic files differ");

    recorded_against_streamed(text, 1 + cuts() % 64, 1 + cuts() % 512);

    // A body the stream decodes and parses as it comes (not kept for the tree's way).
    const std::string_view body_view(body);
    if (!decoder.utf8() || xml::reads_as_utf8(body_view.substr(0, xml::head_extent(body_view))))
        against_libxml2(text, streamed, stream_file);
    return 0;
}
