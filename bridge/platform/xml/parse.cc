// Parsing with expat into the arena.
//
// The handlers build the tree in one pass without recursion: the children of
// every open element collect on one scratch stack and move into the children
// pool when the element ends, so each element's children end up contiguous.
// Character data goes straight into the text pool; a run that turns out to be
// only white space (space, tab, CR, LF) is taken back when the run ends, and
// the place where it stood is marked on the tree (kSpaceBefore on the next
// sibling, kSpaceAtEnd on the parent when the run was its last content).
// A document nested deeper than kMaxDepth elements is refused.
//
// Safety: no external entity or DTD is ever read (parameter entities are never
// parsed, and a reference to an external general entity gives nothing), a
// reference to an entity that was never declared fails the parse, and expat's
// limits on entity amplification stay at their defaults. Handlers never let
// an exception cross expat's C frames: they stop the parser and the exception
// is rethrown once expat has returned.
#include <expat.h>

#include <exception>
#include <memory>

#include "automation/text.h"
#include "impl.h"

namespace xml {

namespace {

std::uint32_t checked_u32(std::size_t v) {
    if (v >= kNone) throw std::bad_alloc();
    return static_cast<std::uint32_t>(v);
}

// Appends UTF-8 to the UTF-16 pool. Expat hands over valid UTF-8; a truncated
// sequence (which it never delivers) would become U+FFFD rather than be read past.
void append_as_utf16(PodVector<char16_t>& out, const char* s, std::size_t n) {
    if (n == 0) return;
    char16_t* const start = out.extend(n);  // never more UTF-16 units than UTF-8 bytes
    char16_t* p = start;
    const auto* in = reinterpret_cast<const unsigned char*>(s);
    const auto* const end = in + n;
    while (in < end) {
        while (end - in >= 8) {
            std::uint64_t w;
            std::memcpy(&w, in, 8);
            if (w & 0x8080808080808080ull) break;
            for (int k = 0; k < 8; ++k) p[k] = in[k];
            p += 8;
            in += 8;
        }
        if (in == end) break;
        const unsigned c = *in;
        if (c < 0x80) {
            *p++ = static_cast<char16_t>(c);
            ++in;
            continue;
        }
        const std::ptrdiff_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (end - in < len) {
            *p++ = u'\uFFFD';
            break;
        }
        if (len == 2) {
            *p++ = static_cast<char16_t>(((c & 0x1F) << 6) | (in[1] & 0x3F));
        } else if (len == 3) {
            *p++ =
                static_cast<char16_t>(((c & 0x0F) << 12) | ((in[1] & 0x3F) << 6) | (in[2] & 0x3F));
        } else {
            const std::uint32_t cp = (((c & 0x07u) << 18) | ((in[1] & 0x3Fu) << 12) |
                                      ((in[2] & 0x3Fu) << 6) | (in[3] & 0x3Fu)) -
                                     0x10000u;
            *p++ = static_cast<char16_t>(0xD800 | ((cp >> 10) & 0x3FF));
            *p++ = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
        }
        in += len;
    }
    out.truncate(out.size() - n + static_cast<std::size_t>(p - start));
}

bool only_space(const char* s, int len) {
    for (int i = 0; i < len; ++i) {
        const char c = s[i];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return false;
    }
    return true;
}

struct Builder {
    Builder(Impl& d, XML_Parser p) : doc(d), parser(p) {}
    Impl& doc;
    XML_Parser parser;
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
    bool too_deep = false;
    std::exception_ptr error;

    std::uint32_t parent() const { return open.back().node; }

    void stop_with_current_exception() {
        if (!error) error = std::current_exception();
        XML_StopParser(parser, XML_FALSE);
    }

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
    std::uint32_t element_name(const XML_Char* name) {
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

    void start_element(const XML_Char* name, const XML_Char** atts) {
        // open[0] is the document node, so open.size() is the new element's depth.
        if (open.size() > kMaxDepth) {
            too_deep = true;
            XML_StopParser(parser, XML_FALSE);
            return;
        }
        flush();
        const std::uint32_t node = doc.new_node(NodeType::element, element_name(name), parent());
        mark_space_before(node);
        scratch.push_back(node);
        if (atts[0]) {
            AttrRun run{node, checked_u32(doc.attrs.size()), 0};
            for (int i = 0; atts[i]; i += 2) {
                const std::uint32_t attr_name = doc.names.intern(std::string_view(atts[i]));
                const std::uint32_t off = checked_u32(doc.text.size());
                append_as_utf16(doc.text, atts[i + 1], std::strlen(atts[i + 1]));
                checked_u32(doc.text.size());
                doc.attrs.push_back(
                    Attr{attr_name, off, static_cast<std::uint32_t>(doc.text.size() - off)});
                ++run.count;
            }
            doc.attr_runs.push_back(run);
            doc.nodes[node].flags |= kHasAttributes;
        }
        open.push_back(Open{node, scratch.size()});
    }

    void end_element() {
        flush();
        const Open o = open.back();
        open.pop_back();
        if (dropped) {
            dropped = false;
            doc.nodes[o.node].flags |= kSpaceAtEnd;
        }
        close(o.node, o.first);
    }

    void character_data(const XML_Char* s, int len) {
        if (!pending) {
            pending = true;
            all_space = true;
            begin_data();
        }
        if (all_space) all_space = only_space(s, len);
        append_as_utf16(doc.text, s, static_cast<std::size_t>(len));
    }

    void start_cdata() {
        flush();
        begin_data();
    }

    void end_cdata() {
        // Character data inside the section went to the pool (as a run that is
        // never taken back): it becomes the section's node, white space or not.
        pending = false;
        add_data_node(NodeType::cdata, 0);
    }

    void comment(const XML_Char* data) {
        flush();
        begin_data();
        append_as_utf16(doc.text, data, std::strlen(data));
        add_data_node(NodeType::comment, 0);
    }

    void processing_instruction(const XML_Char* target, const XML_Char* data) {
        flush();
        const std::uint32_t name = doc.names.intern(std::string_view(target));
        begin_data();
        append_as_utf16(doc.text, data, std::strlen(data));
        add_data_node(NodeType::processing_instruction, name);
    }

    void declaration(const XML_Char* version, const XML_Char* encoding,
                     int standalone) {
        Declaration& d = doc.declaration;
        d.present = true;
        d.version = version ? version : "1.0";
        d.encoding = encoding ? encoding : "";
        d.standalone = standalone == 1 ? "yes" : standalone == 0 ? "no" : "";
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

Builder& builder(void* user_data) { return *static_cast<Builder*>(user_data); }

// Each handler: do the work, or stop the parser and keep the exception.
template <class F>
void guarded(void* user_data, F&& f) noexcept {
    Builder& b = builder(user_data);
    try {
        f(b);
    } catch (...) {
        b.stop_with_current_exception();
    }
}

void XMLCALL on_start(void* u, const XML_Char* name, const XML_Char** atts) {
    guarded(u, [&](Builder& b) { b.start_element(name, atts); });
}
void XMLCALL on_end(void* u, const XML_Char*) {
    guarded(u, [&](Builder& b) { b.end_element(); });
}
void XMLCALL on_data(void* u, const XML_Char* s, int len) {
    guarded(u, [&](Builder& b) { b.character_data(s, len); });
}
void XMLCALL on_cdata_start(void* u) {
    guarded(u, [&](Builder& b) { b.start_cdata(); });
}
void XMLCALL on_cdata_end(void* u) {
    guarded(u, [&](Builder& b) { b.end_cdata(); });
}
void XMLCALL on_comment(void* u, const XML_Char* data) {
    guarded(u, [&](Builder& b) { b.comment(data); });
}
void XMLCALL on_pi(void* u, const XML_Char* target, const XML_Char* data) {
    guarded(u, [&](Builder& b) { b.processing_instruction(target, data); });
}
// An entity reference that expat lets pass without a declaration (it could
// have come from an external subset that we never read): refuse the document
// rather than silently drop the reference. Skipped parameter entities are harmless.
void XMLCALL on_declaration(void* u, const XML_Char* version, const XML_Char* encoding,
                            int standalone) {
    // Called for text declarations of external entities too, which are never read.
    if (!version) return;
    guarded(u, [&](Builder& b) { b.declaration(version, encoding, standalone); });
}
void XMLCALL on_skipped_entity(void* u, const XML_Char*, int is_parameter_entity) {
    if (!is_parameter_entity) XML_StopParser(builder(u).parser, XML_FALSE);
}
// External entities are never loaded: the reference gives no content.
int XMLCALL on_external_entity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                               const XML_Char*) {
    return XML_STATUS_OK;
}

struct ParserFree {
    void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};
using ParserPtr = std::unique_ptr<XML_ParserStruct, ParserFree>;

// Feeds chunks from `next` (which fills a view and returns whether it is the
// last one) and returns whether the document parsed.
template <class Next>
bool run(Impl& doc, const char* encoding, Next&& next) {
    ParserPtr p(XML_ParserCreate(encoding));
    if (!p) throw std::bad_alloc();
    Builder b(doc, p.get());
    b.open.push_back(Builder::Open{0, 0});
    XML_SetUserData(p.get(), &b);
    XML_SetElementHandler(p.get(), on_start, on_end);
    XML_SetCharacterDataHandler(p.get(), on_data);
    XML_SetCdataSectionHandler(p.get(), on_cdata_start, on_cdata_end);
    XML_SetCommentHandler(p.get(), on_comment);
    XML_SetProcessingInstructionHandler(p.get(), on_pi);
    XML_SetXmlDeclHandler(p.get(), on_declaration);
    XML_SetSkippedEntityHandler(p.get(), on_skipped_entity);
    XML_SetExternalEntityRefHandler(p.get(), on_external_entity);
    XML_SetParamEntityParsing(p.get(), XML_PARAM_ENTITY_PARSING_NEVER);

    bool ok = true;
    for (bool last = false; !last && ok;) {
        std::string_view chunk;
        last = next(chunk);
        ok = XML_Parse(p.get(), chunk.data(), static_cast<int>(chunk.size()),
                       last ? XML_TRUE : XML_FALSE) == XML_STATUS_OK;
    }
    if (b.error) std::rethrow_exception(b.error);
    if (!ok || b.too_deep) return false;
    b.finish();
    return true;
}

// Expat copies what it is given into its own buffer; feeding it a megabyte at
// a time keeps that buffer small (its reparse deferral keeps tokens that span
// many chunks linear).
constexpr std::size_t kMaxFeed = std::size_t{1} << 20;

}  // namespace

bool parse_utf8(Impl& into, std::string_view bytes, const char* encoding) {
    return run(into, encoding, [&](std::string_view& chunk) {
        const std::size_t n = std::min(bytes.size(), kMaxFeed);
        chunk = bytes.substr(0, n);
        bytes.remove_prefix(n);
        return bytes.empty();
    });
}

bool parse_utf16(Impl& into, std::u16string_view text) {
    // Converted to UTF-8 in slices, so the whole text is never held twice; the
    // parser is told the encoding, so a declaration in the text cannot change it.
    constexpr std::size_t kSlice = 1 << 16;
    std::unique_ptr<char[]> buffer(new char[3 * kSlice]);
    return run(into, "UTF-8", [&](std::string_view& chunk) {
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
    struct Probe {
        int elements = 0;
        bool attributes = false;
        std::string name;
    } probe;
    ParserPtr p(XML_ParserCreate("UTF-8"));
    if (!p) throw std::bad_alloc();
    XML_SetUserData(p.get(), &probe);
    XML_SetStartElementHandler(p.get(), [](void* u, const XML_Char* n, const XML_Char** atts) {
        auto& pr = *static_cast<Probe*>(u);
        ++pr.elements;
        pr.attributes = pr.attributes || atts[0] != nullptr;
        try {
            pr.name = n;
        } catch (...) {
            pr.attributes =
                true;  // out of memory: report "not a name" rather than unwind through expat
        }
    });
    std::string text(1, '<');
    automation::append_utf8(text, name);
    text += "/>";
    const bool ok =
        XML_Parse(p.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
    return ok && probe.elements == 1 && !probe.attributes &&
           automation::from_utf8(probe.name) == name;
}

}  // namespace xml
