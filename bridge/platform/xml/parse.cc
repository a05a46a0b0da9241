// Parsing with libxml2's push parser.
//
// One reader (Reader, behind PushParse of reader.h) keeps the rules of every
// parse and hands what the parser reports to a consumer (Events): the tree
// builder (Builder) for a Document, or the tree-shaped stream of stream.cc for
// a StreamParser and a recorded parse. A rule kept here therefore holds for
// all of them: a text one of them refuses, the others refuse too.
//
// The builder makes the tree in one pass without recursion: the children of
// every open element collect on one scratch stack and move into the children
// pool when the element ends, so each element's children end up contiguous.
// Character data goes straight into the text pool; a run that turns out to be
// only white space (space, tab, CR, LF) is taken back when the run ends, and
// the place where it stood is marked on the tree (kSpaceBefore on the next
// sibling, kSpaceAtEnd on the parent when the run was its last content).
// Rules: a document nested deeper than kMaxDepth elements is refused. The
// parser runs with the SAX1 callbacks (names as written, xmlns attributes as
// attributes, no namespace processing) and keeps its default handlers for the
// document type declaration, so internal entities are known. What every
// parse of outside input shares (errors that go nowhere, libxml2's handlers
// of the thread quiet while it runs, the bound on an element's attributes and
// on the document type's attribute declarations, the rule on external
// entities in attribute values and defaults) is in parser_safety.h; the
// Reader and PushParse below apply it, so every parse has it.
//
// Safety: no external entity or DTD is ever read (no network, no DTD loading,
// no entity substitution: a reference to an external general entity gives
// nothing), a reference to an entity that was never declared fails the parse,
// and the parser's limits (entity amplification among them) stay at their
// defaults. Handlers never let an exception cross the parser's C frames: they
// stop the parser and the exception is rethrown once it has returned.
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "automation/text.h"
#include "impl.h"
#include "parser_safety.h"
#include "reader.h"

namespace xml {

namespace {

std::uint32_t checked_u32(std::size_t v) {
    if (v >= kNone) throw std::bad_alloc();
    return static_cast<std::uint32_t>(v);
}

// Appends UTF-8 to the UTF-16 pool. The parser hands over valid UTF-8 (the
// codec's trusted form); a truncated sequence, which it never delivers, would
// become U+FFFD rather than be read past.
void append_as_utf16(PodVector<char16_t>& out, const char* s, std::size_t n) {
    if (n == 0) return;
    char16_t* const start = out.extend(n);  // never more UTF-16 units than UTF-8 bytes
    char16_t* const end = automation::utf8_to_utf16_trusted(s, n, start);
    out.truncate(out.size() - n + static_cast<std::size_t>(end - start));
}

// The rules of every parse, between the parser's callbacks and a consumer.
struct Reader {
    Reader(xmlParserCtxtPtr c, Events& e) : ctxt(c), events(e) {}
    xmlParserCtxtPtr ctxt;
    Events& events;
    std::size_t depth = 0;  // elements open
    bool too_deep = false;
    // A reference to an entity that was never declared, to an external one in
    // an attribute value or default, too many attribute declarations, or amplification.
    bool refused = false;
    std::exception_ptr error;
    std::size_t attribute_declarations = 0;
    xmlEntity nothing{};  // what a reference to an external entity gives: no content
    std::string head;     // the first bytes fed, up to the first '>', for the declaration
    bool head_complete = false;
    // Entity amplification: what the parser delivered (texts, attribute values)
    // against what it was fed. Past an activation threshold, a document that
    // delivers more than kMaxAmplification times its own size is refused.
    static constexpr std::size_t kAmplificationFrom = std::size_t{8} << 20;
    static constexpr std::size_t kMaxAmplification = 100;
    std::size_t fed = 0;
    std::size_t delivered = 0;
    void account(std::size_t n) {
        delivered += n;
        if (delivered > kAmplificationFrom && delivered / kMaxAmplification > fed) {
            refused = true;
            stop();
        }
    }
    std::string attribute;  // an attribute value with its entity references expanded

    void stop() { xmlStopParser(ctxt); }
    bool stopped() const { return refused || too_deep || error; }

    void stop_with_current_exception() {
        if (!error) error = std::current_exception();
        stop();
    }

    void start_element(const char* name, const char** atts) {
        if (stopped()) return;
        // The new element's depth, the document element counting as 1.
        if (depth + 1 > kMaxDepth) {
            too_deep = true;
            stop();
            return;
        }
        ++depth;
        events.begin_element(name);
        if (atts) {
            for (int i = 0; atts[i]; i += 2) {
                std::string_view value;
                if (!attribute_value(atts[i + 1], value)) return;
                account(value.size());
                events.attribute(atts[i], value);
            }
        }
    }
    void end_element() {
        if (stopped()) return;
        --depth;
        events.end_element();
    }
    void characters(const char* s, int len) {
        if (stopped()) return;
        account(static_cast<std::size_t>(len));
        events.characters(s, static_cast<std::size_t>(len));
    }
    void cdata(const char* s, int len, bool last) {
        if (stopped()) return;
        account(static_cast<std::size_t>(len));
        events.cdata(s, static_cast<std::size_t>(len), last);
    }
    void comment(const char* data) {
        if (!stopped()) events.comment(data);
    }
    void processing_instruction(const char* target, const char* data) {
        if (!stopped()) events.processing_instruction(target, data);
    }

    // Without entity substitution the parser leaves, in an attribute value,
    // "&#38;" for each '&' and "&name;" for each reference to a declared
    // internal entity (it has checked them); the value is that with both
    // expanded, the replacement text normalised as an attribute value's is
    // (its white space read as spaces, its character references as they stand).
    // False, and the document refused, when the expanded value is longer than
    // the parser lets a value be as written, or nests entities deeper than it
    // lets them nest: the document is hostile, not memory short.
    bool attribute_value(const char* raw, std::string_view& value) {
        if (!std::strchr(raw, '&')) {
            value = raw;
            return true;
        }
        attribute.clear();
        if (refers_to_external_entity(ctxt, raw) || !expand(raw, 0, /*replacement=*/false)) {
            refused = true;
            stop();
            return false;
        }
        value = attribute;
        return true;
    }
    bool expand(const char* s, int depth_of_entity, bool replacement) {
        constexpr int kMaxNesting = 40;
        constexpr std::size_t kMaxLength = std::size_t{10} << 20;
        if (depth_of_entity > kMaxNesting) return false;
        while (*s) {
            if (attribute.size() > kMaxLength) return false;
            const char c = *s;
            if (c == '&' && s[1] == '#') {
                const bool hex = s[2] == 'x';
                char* end = nullptr;
                const unsigned long cp = std::strtoul(s + (hex ? 3 : 2), &end, hex ? 16 : 10);
                append_utf8(cp);
                s = *end == ';' ? end + 1 : end;
            } else if (c == '&') {
                const char* semi = std::strchr(s, ';');
                if (!semi) return true;
                const std::string name(s + 1, semi);
                s = semi + 1;
                if (const char* p = predefined(name)) {
                    attribute += p;
                    continue;
                }
                xmlEntityPtr e =
                    xmlSAX2GetEntity(ctxt, reinterpret_cast<const xmlChar*>(name.c_str()));
                if (e && e->etype == XML_INTERNAL_GENERAL_ENTITY && e->content &&
                    !expand(reinterpret_cast<const char*>(e->content), depth_of_entity + 1, true))
                    return false;
            } else if (replacement && (c == '\t' || c == '\n' || c == '\r')) {
                attribute += ' ';
                ++s;
            } else {
                attribute += c;
                ++s;
            }
        }
        return attribute.size() <= kMaxLength;
    }
    static const char* predefined(const std::string& name) {
        if (name == "lt") return "<";
        if (name == "gt") return ">";
        if (name == "amp") return "&";
        if (name == "apos") return "'";
        if (name == "quot") return "\"";
        return nullptr;
    }
    // A character reference the parser has checked: a character of the document.
    void append_utf8(unsigned long cp) {
        if (cp > 0x10FFFF || automation::is_surrogate(static_cast<char32_t>(cp)))
            cp = automation::kReplacementCharacter;  // never, after the parser's check
        automation::put_utf8(attribute, static_cast<char32_t>(cp));
    }
};

// The tree of a Document, built from the reader's events.
struct Builder final : Events {
    explicit Builder(Impl& d) : doc(d) { open.push_back(Open{0, 0}); }
    Impl& doc;
    struct Open {
        std::uint32_t node;
        std::size_t first;  // where its children start on the scratch stack
    };
    std::vector<Open> open;
    std::vector<std::uint32_t> scratch;
    std::size_t text_start = 0;
    bool pending = false;  // a run of character data is being collected
    bool all_space = true;
    bool dropped = false;  // a whitespace-only run was dropped just before the next node
    bool in_cdata = false;

    std::uint32_t parent() const { return open.back().node; }

    // Ends the pending run of character data: a text node, or nothing when it is only white space.
    void flush() {
        if (!pending) return;
        pending = false;
        if (all_space) {
            doc.text.truncate(text_start);
            dropped = true;
            return;
        }
        add_data_node(NodeType::text, 0);
    }

    // Marks a node that follows a dropped whitespace run among its siblings.
    void mark_space_before(std::uint32_t node) {
        if (!dropped) return;
        dropped = false;
        doc.nodes[node].flags |= kSpaceBefore;
    }

    // A node holding text[text_start, end) as its data.
    void add_data_node(NodeType type, std::uint32_t name) {
        checked_u32(doc.text.size());
        const std::uint32_t node = doc.new_node(type, name, parent());
        doc.nodes[node].off = static_cast<std::uint32_t>(text_start);
        doc.nodes[node].count = static_cast<std::uint32_t>(doc.text.size() - text_start);
        mark_space_before(node);
        scratch.push_back(node);
    }

    void begin_data() { text_start = doc.text.size(); }

    // Moves the children collected since `first` into the pool as the run of `node`.
    void close(std::uint32_t node, std::size_t first) {
        const std::size_t n = scratch.size() - first;
        NodeRec& rec = doc.nodes[node];
        rec.off = checked_u32(doc.kids.size());
        rec.count = rec.cap = checked_u32(n);
        checked_u32(doc.kids.size() + n);
        doc.kids.append(scratch.data() + first, n);
        scratch.resize(first);
    }

    // Whether the interned name `id` is exactly the NUL-terminated `name`.
    bool is_name(std::uint32_t id, const char* name) const {
        const std::string& known = doc.names.utf8(id);
        // Stops at the first difference, so never reads past the end of `name`
        // (an interned name holds no NUL).
        for (std::size_t i = 0; i < known.size(); ++i)
            if (name[i] != known[i]) return false;
        return name[known.size()] == '\0';
    }

    // The id of an element's name. Replies repeat one shape record after record,
    // so the name is first guessed, and checked, from the child at the same
    // position in the parent's previous sibling, then from the previous sibling;
    // only a wrong guess pays for the hash lookup.
    std::uint32_t element_name(const char* name) {
        const Open& top = open.back();
        const std::size_t position = scratch.size() - top.first;
        if (open.size() >= 2 && top.first >= open[open.size() - 2].first + 2) {
            const NodeRec& cousin_parent = doc.nodes[scratch[top.first - 2]];
            if (cousin_parent.type == NodeType::element && position < cousin_parent.count) {
                const NodeRec& guess = doc.nodes[doc.kids[cousin_parent.off + position]];
                if (guess.type == NodeType::element && is_name(guess.name, name)) return guess.name;
            }
        }
        if (position > 0) {
            const NodeRec& sibling = doc.nodes[scratch.back()];
            if (sibling.type == NodeType::element && is_name(sibling.name, name))
                return sibling.name;
        }
        return doc.names.intern(std::string_view(name));
    }

    void begin_element(const char* name) override {
        flush();
        const std::uint32_t node = doc.new_node(NodeType::element, element_name(name), parent());
        mark_space_before(node);
        scratch.push_back(node);
        open.push_back(Open{node, scratch.size()});
    }

    void attribute(const char* name, std::string_view value) override {
        const std::uint32_t node = parent();
        const std::uint32_t attr_name = doc.names.intern(std::string_view(name));
        const std::uint32_t off = checked_u32(doc.text.size());
        append_as_utf16(doc.text, value.data(), value.size());
        checked_u32(doc.text.size());
        doc.attrs.push_back(
            Attr{attr_name, off, static_cast<std::uint32_t>(doc.text.size() - off)});
        if (doc.nodes[node].flags & kHasAttributes) {
            ++doc.attr_runs.back().count;
        } else {
            doc.attr_runs.push_back(AttrRun{node, checked_u32(doc.attrs.size() - 1), 1});
            doc.nodes[node].flags |= kHasAttributes;
        }
    }

    void end_element() override {
        flush();
        const Open o = open.back();
        open.pop_back();
        if (dropped) {
            dropped = false;
            doc.nodes[o.node].flags |= kSpaceAtEnd;
        }
        close(o.node, o.first);
    }

    void characters(const char* s, std::size_t len) override {
        if (!pending) {
            pending = true;
            all_space = true;
            begin_data();
        }
        if (all_space) all_space = only_space(s, len);
        append_as_utf16(doc.text, s, len);
    }

    void cdata(const char* s, std::size_t len, bool last) override {
        if (!in_cdata) {
            flush();
            begin_data();
            in_cdata = true;
        }
        append_as_utf16(doc.text, s, len);
        if (last) {
            // Character data inside the section went to the pool (as a run that is
            // never taken back): it becomes the section's node, white space or not.
            in_cdata = false;
            pending = false;
            add_data_node(NodeType::cdata, 0);
        }
    }

    void comment(const char* data) override {
        flush();
        begin_data();
        append_as_utf16(doc.text, data, std::strlen(data));
        add_data_node(NodeType::comment, 0);
    }

    void processing_instruction(const char* target, const char* data) override {
        flush();
        const std::uint32_t name = doc.names.intern(std::string_view(target));
        begin_data();
        append_as_utf16(doc.text, data, std::strlen(data));
        add_data_node(NodeType::processing_instruction, name);
    }

    void finish() {
        flush();
        close(0, 0);
        // Growth left room at the ends of the pools; give it back.
        doc.nodes.shrink_to_fit();
        doc.kids.shrink_to_fit();
        doc.text.shrink_to_fit();
        doc.attrs.shrink_to_fit();
        doc.attr_runs.shrink_to_fit();
    }
};

Reader& reader(void* ctx) {
    return *static_cast<Reader*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
}
const char* chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// Each handler: do the work, or stop the parser and keep the exception.
template <class F>
void guarded(void* ctx, F&& f) noexcept {
    Reader& r = reader(ctx);
    try {
        f(r);
    } catch (...) {
        r.stop_with_current_exception();
    }
}

void on_start(void* u, const xmlChar* name, const xmlChar** atts) {
    guarded(u,
            [&](Reader& r) { r.start_element(chars(name), reinterpret_cast<const char**>(atts)); });
}
void on_end(void* u, const xmlChar*) {
    guarded(u, [&](Reader& r) { r.end_element(); });
}
void on_data(void* u, const xmlChar* s, int len) {
    guarded(u, [&](Reader& r) { r.characters(chars(s), len); });
}
// The parser hands a long CDATA section over in pieces; the piece that ends
// the section is the one followed by "]]>" in the parser's input (an empty
// section comes as one empty piece). Input buffers end with a NUL, so the
// look ahead stays inside them.
void on_cdata(void* u, const xmlChar* s, int len) {
    const bool last = len == 0 || std::strncmp(chars(s) + len, "]]>", 3) == 0;
    guarded(u, [&](Reader& r) { r.cdata(chars(s), len, last); });
}
void on_comment(void* u, const xmlChar* data) {
    guarded(u, [&](Reader& r) { r.comment(chars(data)); });
}
void on_pi(void* u, const xmlChar* target, const xmlChar* data) {
    guarded(u,
            [&](Reader& r) { r.processing_instruction(chars(target), data ? chars(data) : ""); });
}
// An entity that was never declared (it could have come from an external
// subset that is never read): the document is refused rather than the
// reference silently dropped. An external entity is known but never read:
// its reference gives nothing, as an empty internal entity would.
xmlEntityPtr on_get_entity(void* u, const xmlChar* name) {
    Reader& r = reader(u);
    xmlEntityPtr e = xmlSAX2GetEntity(u, name);
    if (!e) {
        r.refused = true;
        r.stop();
        return nullptr;
    }
    if (e->etype == XML_EXTERNAL_GENERAL_PARSED_ENTITY)
        return external_entity_stand_in(r.nothing, *e);
    return e;
}
// An attribute's default that refers to an external entity makes the
// document not well-formed, used or not; so do too many declarations.
void on_attribute_decl(void* u, const xmlChar* element, const xmlChar* name, int type, int def,
                       const xmlChar* default_value, xmlEnumerationPtr values) {
    Reader& r = reader(u);
    if (!attribute_declaration_allowed(static_cast<xmlParserCtxtPtr>(u), default_value,
                                       r.attribute_declarations)) {
        r.refused = true;
        r.stop();
        xmlFreeEnumeration(values);  // the default handler owns it otherwise
        return;
    }
    xmlSAX2AttributeDecl(u, element, name, type, def, default_value, values);
}

// Freeing a parser may report too (a document it held): the thread's
// handlers are quiet for that as well, wherever the parser ends.
struct ContextFree {
    void operator()(xmlParserCtxt* c) const {
        const QuietThread quiet;
        if (c->myDoc) xmlFreeDoc(c->myDoc);
        c->myDoc = nullptr;
        xmlFreeParserCtxt(c);
    }
};
using ContextPtr = std::unique_ptr<xmlParserCtxt, ContextFree>;

// The handlers every parse uses: SAX1 (names as written), the defaults for
// the document type declaration, our own for the content.
const xmlSAXHandler& handlers() {
    static const xmlSAXHandler h = [] {
        xmlSAXHandler s{};
        xmlSAXVersion(&s, 1);
        s.startElement = on_start;
        s.endElement = on_end;
        s.characters = on_data;
        s.ignorableWhitespace = on_data;
        s.cdataBlock = on_cdata;
        s.comment = on_comment;
        s.processingInstruction = on_pi;
        s.getEntity = on_get_entity;
        s.reference = nullptr;
        s.externalSubset = nullptr;
        s.attributeDecl = on_attribute_decl;
        quiet_errors(s);
        return s;
    }();
    return h;
}

// A new push parser of the safe settings; `utf8_only`: the input is UTF-8
// whatever its declaration says.
ContextPtr new_context(bool utf8_only) {
    initialise_parser();
    const QuietThread quiet;  // the set-up may report (out of memory) with no parser yet
    ContextPtr c(xmlCreatePushParserCtxt(const_cast<xmlSAXHandler*>(&handlers()), nullptr, nullptr,
                                         0, nullptr));
    if (!c) throw std::bad_alloc();
    quiet_context(c.get());
    // The name rules of XML 1.0 before its fifth edition, and the parser's
    // default limits: a name of at most 50,000 bytes; a comment, CDATA
    // section, processing instruction or attribute value of at most ten
    // million; character data between markup of any length. The depth is ours
    // (kMaxDepth); so is a bound on entity amplification (the Reader's).
    int options = XML_PARSE_NONET | XML_PARSE_OLD10;
    if (utf8_only) options |= XML_PARSE_IGNORE_ENC;
    xmlCtxtUseOptions(c.get(), options);
    return c;
}

}  // namespace

// A declaration in UTF-16 is read by its ASCII characters.
void read_declaration(std::string head, Declaration& d) {
    if (head.size() >= 2 &&
        ((head[0] == '\xFF' && head[1] == '\xFE') || (head[0] == '\xFE' && head[1] == '\xFF') ||
         (head[0] == '<' && head[1] == 0) || (head[0] == 0 && head[1] == '<')))
        head.erase(std::remove(head.begin(), head.end(), '\0'), head.end());
    if (head.rfind("\xEF\xBB\xBF", 0) == 0) head.erase(0, 3);
    while (!head.empty() && (static_cast<unsigned char>(head[0]) >= 0x80)) head.erase(0, 1);
    if (head.rfind("<?xml", 0) != 0 || head.size() < 6 ||
        !(head[5] == ' ' || head[5] == '\t' || head[5] == '\r' || head[5] == '\n'))
        return;
    const std::size_t end = head.find("?>");
    const std::string body = head.substr(5, end == std::string::npos ? std::string::npos : end - 5);
    d = Declaration{};
    d.present = true;
    d.version = "1.0";
    for (std::size_t i = 0; i < body.size();) {
        const std::size_t eq = body.find('=', i);
        if (eq == std::string::npos) break;
        std::size_t a = i;
        while (a < eq && std::strchr(" \t\r\n", body[a])) ++a;
        std::size_t z = eq;
        while (z > a && std::strchr(" \t\r\n", body[z - 1])) --z;
        const std::string name = body.substr(a, z - a);
        std::size_t q = eq + 1;
        while (q < body.size() && std::strchr(" \t\r\n", body[q])) ++q;
        if (q >= body.size()) break;
        const char quote = body[q];
        const std::size_t close = body.find(quote, q + 1);
        if (close == std::string::npos) break;
        const std::string value = body.substr(q + 1, close - q - 1);
        if (name == "version") d.version = value;
        if (name == "encoding") d.encoding = value;
        if (name == "standalone") d.standalone = value;
        i = close + 1;
    }
}

namespace {

// How much of a document's start to read the declaration from: up to its first
// '>', where a declaration ends (no pseudo-attribute of it may hold one) however
// much white space pads it. Reading a fixed number of bytes instead would let a
// padded declaration hide the encoding it names.
std::size_t declaration_extent(std::string_view bytes) {
    const std::size_t end = bytes.find('>');
    return end == std::string_view::npos ? bytes.size() : end + 1;
}

// The libxml2 name of the encoding a declaration names, when libxml2 reads it
// (its own, and the code pages of iconv: windows-1252, ISO-8859-15, KOI8-R,
// ...); nothing for a name it does not know.
std::optional<std::string> readable_encoding(const std::string& name) {
    initialise_parser();
    xmlCharEncodingHandlerPtr h = xmlFindCharEncodingHandler(name.c_str());
    if (!h) return std::nullopt;
    std::string found = h->name ? h->name : name;
    xmlCharEncCloseFunc(h);
    return found;
}

// Whether a declaration at the start of `bytes` names an encoding that
// libxml2 cannot read: such a document does not parse from its bytes.
bool names_unknown_encoding(std::string_view bytes) {
    Declaration d;
    read_declaration(std::string(bytes.substr(0, declaration_extent(bytes))), d);
    return d.present && !d.encoding.empty() && !readable_encoding(d.encoding);
}

// Feeds chunks from `next` (which fills a view and returns whether it is the
// last one) and returns whether the document parsed.
template <class Next>
bool run(Impl& doc, bool utf8_only, Next&& next) {
    const QuietThread quiet;  // for the whole parse, the tree's set-up and end included
    Builder b(doc);
    PushParse push(b, utf8_only);
    bool ok = true;
    for (bool last = false; !last && ok;) {
        std::string_view chunk;
        last = next(chunk);
        ok = push.feed(chunk, last);
    }
    if (!ok) return false;
    read_declaration(push.head(), doc.declaration);
    b.finish();
    return true;
}

}  // namespace

// ---- PushParse --------------------------------------------------------------------

// The parser, its reader, and the pieces fed so far.
struct PushParse::State {
    State(Events& events, bool utf8_only)
        : context(new_context(utf8_only)), reader(context.get(), events) {
        context->_private = &reader;
    }
    ContextPtr context;
    Reader reader;
    AttributeBound attributes;
    bool ok = true;
};

PushParse::PushParse(Events& events, bool utf8_only)
    : state_(std::make_unique<State>(events, utf8_only)) {}
PushParse::~PushParse() = default;

const std::string& PushParse::head() const { return state_->reader.head; }

// The calling thread's libxml2 handlers are quiet for the call (a stream's
// pieces may come from more than one thread, and the host's code runs between them).
bool PushParse::feed(std::string_view chunk, bool last) {
    State& s = *state_;
    if (!s.ok) return false;
    // Counted in the bytes before the parser sees them: past the bound,
    // the element is never handed to the parser's quadratic check.
    if (!s.attributes.feed(chunk)) return s.ok = false;
    const QuietThread quiet;
    Reader& r = s.reader;
    if (!r.head_complete) {
        r.head_complete = chunk.find('>') != std::string_view::npos;
        r.head.append(chunk.substr(0, declaration_extent(chunk)));
    }
    // The parser copies what it is given into its own buffer: pieces of at
    // most this size keep that buffer small.
    constexpr std::size_t kMaxFeed = std::size_t{1} << 14;
    do {
        const std::string_view piece = chunk.substr(0, kMaxFeed);
        chunk.remove_prefix(piece.size());
        const bool end = last && chunk.empty();
        r.fed += piece.size();
        s.ok = xmlParseChunk(s.context.get(), piece.data(), static_cast<int>(piece.size()),
                             end ? 1 : 0) == 0 &&
               s.context->wellFormed && !r.stopped();
    } while (s.ok && !chunk.empty());
    if (r.error) std::rethrow_exception(r.error);
    return s.ok;
}

bool parse_utf8(Impl& into, std::string_view bytes, const char* encoding) {
    const bool utf8_only = encoding && std::string_view(encoding) == "UTF-8";
    if (!utf8_only && names_unknown_encoding(bytes)) return false;
    return run(into, utf8_only, [&](std::string_view& chunk) {
        chunk = bytes;
        return true;
    });
}

bool parse_utf16(Impl& into, std::u16string_view text) {
    // Converted to UTF-8 in slices, so the whole text is never held twice; the
    // parser is told the encoding, so a declaration in the text cannot change it.
    constexpr std::size_t kSlice = 1 << 16;
    std::unique_ptr<char[]> buffer(new char[3 * kSlice]);
    return run(into, /*utf8_only=*/true, [&](std::string_view& chunk) {
        std::size_t n = std::min(text.size(), kSlice);
        if (n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF)
            --n;  // keep a pair together
        const char* end = utf16_to_utf8(buffer.get(), text.substr(0, n));
        text.remove_prefix(n);
        chunk = std::string_view(buffer.get(), static_cast<std::size_t>(end - buffer.get()));
        return text.empty();
    });
}

bool is_xml_name(std::u16string_view name) {
    // The name is valid when our own parser reads "<name/>" as one element of
    // exactly that name: what we write is then what we read back.
    if (name.empty()) return false;
    std::string text(1, '<');
    automation::append_utf8(text, name);
    text += "/>";
    Impl probe;
    bool fed = false;
    if (!run(probe, /*utf8_only=*/true, [&](std::string_view& chunk) {
            chunk = fed ? std::string_view() : std::string_view(text);
            fed = true;
            return true;
        }))
        return false;
    if (probe.nodes[0].count != 1) return false;
    const NodeRec& element = probe.nodes[probe.kids[probe.nodes[0].off]];
    return element.type == NodeType::element && !(element.flags & kHasAttributes) &&
           element.count == 0 && automation::from_utf8(probe.names.utf8(element.name)) == name;
}

std::size_t head_extent(std::string_view text) { return declaration_extent(text); }

bool reads_as_utf8(std::string_view head) {
    const auto byte = [&](std::size_t i) {
        return i < head.size() ? static_cast<unsigned char>(head[i]) : 0x100u;
    };
    // What the parser's detection would read otherwise: a UTF-16 byte-order
    // mark, zero bytes of UTF-16 or UCS-4 among the first four, EBCDIC's "<?xm".
    if ((byte(0) == 0xFE && byte(1) == 0xFF) || (byte(0) == 0xFF && byte(1) == 0xFE)) return false;
    for (std::size_t i = 0; i < 4 && i < head.size(); ++i)
        if (head[i] == '\0') return false;
    if (byte(0) == 0x4C && byte(1) == 0x6F && byte(2) == 0xA7 && byte(3) == 0x94) return false;
    Declaration d;
    read_declaration(std::string(head.substr(0, declaration_extent(head))), d);
    if (!d.present || d.encoding.empty()) return true;
    // Any encoding the parser reads but UTF-8 is read from the bytes as such;
    // a name it does not know leaves them UTF-8.
    const std::optional<std::string> e = readable_encoding(d.encoding);
    return !e || *e == "UTF-8";
}

}  // namespace xml
