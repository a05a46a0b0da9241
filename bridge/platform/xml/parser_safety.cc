#include "parser_safety.h"

#include <libxml/SAX2.h>
#include <libxml/globals.h>
#include <libxml/threads.h>
#include <libxml/xmlerror.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace xml {

namespace {

void discard(void*, const char*, ...) {}

// The first of the bytes `want` (a set of one to four) in [p, end), or end.
// Markup comes every few bytes in a reply, so a search is mostly short: one
// 16-byte comparison each, rather than a call that pays its set-up each time.
template <unsigned char... Want>
const unsigned char* find_first(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit = (_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(Want))) | ...);
        if (const int m = _mm_movemask_epi8(hit))
            return p + __builtin_ctz(static_cast<unsigned>(m));
        p += 16;
    }
#endif
    while (p < end && ((*p != Want) && ...)) ++p;
    return p;
}

}  // namespace

void initialise_parser() {
    static std::once_flag initialised;
    std::call_once(initialised, xmlInitParser);
}

void quiet_errors(xmlSAXHandler& handlers) {
    handlers.warning = discard;
    handlers.error = discard;
    handlers.fatalError = discard;
}

void quiet_context(xmlParserCtxtPtr ctxt) {
    ctxt->vctxt.error = discard;
    ctxt->vctxt.warning = discard;
}

// libxml2's error handlers are per thread, except on the thread it takes for
// the main one, whose handlers are the process's globals. It takes the first
// thread that asked, by its pthread_t, so once that thread has ended any new
// thread given the same pthread_t is "main" too: two of our parses (the
// caller's and the diagnostic copy's) can then be on such threads at once.
// Those save and restore the globals one at a time.
namespace {

std::unique_lock<std::recursive_mutex> lock_if_main_thread() {
    static std::recursive_mutex globals;
    initialise_parser();
    if (xmlIsMainThread()) return std::unique_lock<std::recursive_mutex>(globals);
    return {};
}

}  // namespace

QuietThread::QuietThread()
    : lock_(lock_if_main_thread()),
      generic_(xmlGenericError),
      generic_context_(xmlGenericErrorContext),
      structured_(xmlStructuredError),
      structured_context_(xmlStructuredErrorContext) {
    xmlGenericError = discard;
    xmlGenericErrorContext = nullptr;
    xmlStructuredError = nullptr;
    xmlStructuredErrorContext = nullptr;
}

QuietThread::~QuietThread() {
    xmlGenericError = generic_;
    xmlGenericErrorContext = generic_context_;
    xmlStructuredError = structured_;
    xmlStructuredErrorContext = structured_context_;
}

bool AttributeBound::feed(std::string_view bytes) {
    if (width_ == 0) {
        // Decided by the first two bytes, which may come in two pieces.
        while (head_.size() < 2 && !bytes.empty()) {
            head_ += bytes.front();
            bytes.remove_prefix(1);
        }
        if (head_.size() < 2) return true;
        const auto a = static_cast<unsigned char>(head_[0]);
        const auto b = static_cast<unsigned char>(head_[1]);
        // UTF-16 (by its byte-order mark, or a first ASCII character in either
        // order) and UCS-4 (whose ASCII characters, read as 16-bit units, are
        // the character and a zero) go by 16-bit units; anything else by bytes.
        if ((a == 0xFE && b == 0xFF) || (a == 0 && b != 0)) {
            width_ = 2;
            big_endian_ = true;
        } else if ((a == 0xFF && b == 0xFE) || (a != 0 && b == 0)) {
            width_ = 2;
        } else {
            width_ = 1;
        }
        const std::string head = std::move(head_);
        head_.clear();
        if (!scan(head)) return false;
    }
    return scan(bytes);
}

bool AttributeBound::scan(std::string_view bytes) {
    if (over_) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    if (width_ == 1) {
        // The states that most of a document is in are taken here, a run at a
        // time (memchr to the next character they act on); the rest goes
        // character by character through character().
        while (p < end && !over_) {
            if (state_ == State::text) {
                p = markup_run(p, end);
                continue;
            }
            switch (state_) {
                case State::text:
                    p = find(p, end, '<');
                    if (p == end) return true;
                    ++p;
                    state_ = State::open;
                    recent_ = (recent_ << 8) | '<';
                    break;
                case State::open:
                    if (*p == '!' || *p == '?') {
                        character(static_cast<char>(*p));
                    } else {
                        after_markup_ = State::text;
                        state_ = *p == '/' ? State::end_tag : State::tag;
                        count_ = 0;
                    }
                    ++p;
                    break;
                case State::end_tag:
                    p = find(p, end, '>');
                    if (p == end) return true;
                    ++p;
                    state_ = State::text;
                    break;
                case State::tag: {
                    p = find_first<'"', '\'', '=', '>'>(p, end);
                    if (p == end) return true;
                    const char c = static_cast<char>(*p++);
                    if (c == '>') {
                        state_ = State::text;
                    } else if (c == '=') {
                        if (++count_ > kMaxAttributes) over_ = true;
                    } else {
                        quote_ = c;
                        after_quote_ = State::tag;
                        state_ = State::quote;
                    }
                    break;
                }
                case State::quote:
                    p = find(p, end, static_cast<unsigned char>(quote_));
                    if (p == end) return true;
                    ++p;
                    state_ = after_quote_;
                    break;
                case State::comment:
                case State::cdata:
                case State::pi: {
                    // Ends only at '>': the characters before it are what decides.
                    const unsigned char* stop = find(p, end, '>');
                    remember(stop - p < 8 ? p : stop - 8, stop);
                    p = stop;
                    if (p == end) return true;
                    character('>');
                    ++p;
                    break;
                }
                default:
                    if (*p >= 0x80)
                        recent_ = (recent_ << 8) | 0x80;  // no markup character
                    else if (*p)
                        character(static_cast<char>(*p));
                    ++p;
                    break;
            }
        }
        return !over_;
    }
    for (; p < end && !over_; ++p) {
        if (!has_partial_) {
            partial_ = *p;
            has_partial_ = true;
            continue;
        }
        has_partial_ = false;
        const unsigned unit = big_endian_ ? (partial_ << 8) | *p : (unsigned{*p} << 8) | partial_;
        if (unit >= 0x80)
            recent_ = (recent_ << 8) | 0x80;
        else if (unit)  // zero: the high half of a UCS-4 character
            character(static_cast<char>(unit));
    }
    return !over_;
}

// Text, start tags and end tags, the most of a document, without a state
// change per character: returns at the end of the bytes or where the general
// machine takes over (comments, declarations, processing instructions), with
// state_ telling where it stands.
#if defined(__SSE2__)
namespace {

// Where the characters a text or a start tag acts on stand in the 64 bytes at p: bit i for p[i].
struct BlockMasks {
    std::uint64_t lt;      // '<'
    std::uint64_t in_tag;  // '>', '=', '"', '\''
    std::uint64_t dq;      // '"'
    std::uint64_t sq;      // '\''
};

BlockMasks classify(const unsigned char* p) {
    BlockMasks m{};
    for (std::size_t k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const auto where = [&](char c) {
            const auto bits =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
            return std::uint64_t{bits} << (16 * k);
        };
        const std::uint64_t dq = where('"'), sq = where('\'');
        m.lt |= where('<');
        m.in_tag |= where('>') | where('=') | dq | sq;
        m.dq |= dq;
        m.sq |= sq;
    }
    return m;
}

}  // namespace
#endif

const unsigned char* AttributeBound::markup_run(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
    // Whole blocks of 64 bytes: the characters that matter found once per
    // block, then visited in order; the last bytes go the way below.
    enum class In { text, tag, double_quote, single_quote } in = In::text;
    std::size_t count = 0;
    for (; end - p >= 64; p += 64) {
        const BlockMasks m = classify(p);
        for (unsigned i = 0; i < 64;) {
            std::uint64_t bits = in == In::text           ? m.lt
                                 : in == In::tag          ? m.in_tag
                                 : in == In::double_quote ? m.dq
                                                          : m.sq;
            bits &= ~std::uint64_t{0} << i;
            if (bits == 0) break;
            i = static_cast<unsigned>(__builtin_ctzll(bits));
            const unsigned char c = p[i++];
            switch (in) {
                case In::text: {
                    recent_ = (recent_ << 8) | '<';
                    if (p + i == end) {
                        state_ = State::open;
                        return end;
                    }
                    const unsigned char next = p[i];
                    if (next == '!' || next == '?') {
                        state_ = State::open;
                        return p + i;
                    }
                    after_markup_ = State::text;
                    // An end tag counts nothing, and one that parses holds no
                    // '<': the search for the next markup runs through it (one
                    // that does not parse can only make the scan count more).
                    if (next != '/') {
                        in = In::tag;
                        count = 0;
                    }
                    break;
                }
                case In::tag:
                    if (c == '>') {
                        in = In::text;
                    } else if (c == '=') {
                        if (++count > kMaxAttributes) {
                            over_ = true;
                            return end;
                        }
                    } else {
                        in = c == '"' ? In::double_quote : In::single_quote;
                    }
                    break;
                case In::double_quote:
                case In::single_quote:
                    in = In::tag;
                    break;
            }
        }
    }
    if (in != In::text) {
        count_ = count;
        state_ = State::tag;
        if (in != In::tag) {
            quote_ = in == In::double_quote ? '"' : '\'';
            after_quote_ = State::tag;
            state_ = State::quote;
        }
        return p;
    }
#endif
    for (;;) {
        p = find_first<'<'>(p, end);
        if (p == end) return p;
        recent_ = (recent_ << 8) | '<';
        if (++p == end) {
            state_ = State::open;
            return p;
        }
        if (*p == '!' || *p == '?') {
            state_ = State::open;
            return p;
        }
        after_markup_ = State::text;
        // An end tag counts nothing, and one that parses holds no '<': the
        // search for the next markup runs through it (one that does not parse
        // can only make the scan count more than the parser would).
        if (*p == '/') continue;
        std::size_t count = 0;
        for (;;) {
            p = find_first<'"', '\'', '=', '>'>(p, end);
            if (p == end) {
                state_ = State::tag;
                count_ = count;
                return p;
            }
            const unsigned char c = *p++;
            if (c == '>') break;
            if (c == '=') {
                if (++count > kMaxAttributes) {
                    over_ = true;
                    return end;
                }
                continue;
            }
            const unsigned char* close =
                c == '"' ? find_first<'"'>(p, end) : find_first<'\''>(p, end);
            if (close == end) {
                quote_ = static_cast<char>(c);
                after_quote_ = State::tag;
                state_ = State::quote;
                count_ = count;
                return end;
            }
            p = close + 1;
        }
    }
}

const unsigned char* AttributeBound::find(const unsigned char* p, const unsigned char* end,
                                          unsigned char c) {
    switch (c) {
        case '<':
            return find_first<'<'>(p, end);
        case '>':
            return find_first<'>'>(p, end);
        default: {
            const void* at = std::memchr(p, c, static_cast<std::size_t>(end - p));
            return at ? static_cast<const unsigned char*>(at) : end;
        }
    }
}

void AttributeBound::remember(const unsigned char* p, const unsigned char* end) {
    for (; p < end; ++p) recent_ = (recent_ << 8) | (*p >= 0x80 || *p == 0 ? 0x80 : *p);
}

bool AttributeBound::ends_with(std::string_view s) const {
    std::uint64_t v = 0;
    for (char c : s) v = (v << 8) | static_cast<unsigned char>(c);
    const std::uint64_t mask =
        s.size() >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * s.size())) - 1;
    return (recent_ & mask) == v;
}

// After "<!": "--" opens a comment, "[CDATA[" a section (outside the
// document type only), anything else a declaration.
void AttributeBound::enter_bang(char c) {
    lead_ += c;
    const bool in_subset = after_markup_ == State::subset;
    if (lead_ == "--") {
        state_ = State::comment;
    } else if (!in_subset && lead_ == "[CDATA[") {
        state_ = State::cdata;
    } else if (std::string_view("--").starts_with(lead_) ||
               (!in_subset && std::string_view("[CDATA[").starts_with(lead_))) {
        return;  // still undecided
    } else {
        state_ = in_subset ? State::subset_decl : State::declaration;
        const std::string seen = std::move(lead_);
        lead_.clear();
        recent_ = 0;
        for (char s : seen) character(s);
        return;
    }
    lead_.clear();
}

void AttributeBound::character(char c) {
    recent_ = (recent_ << 8) | static_cast<unsigned char>(c);
    const auto open_quote = [&](State back) {
        quote_ = c;
        after_quote_ = back;
        state_ = State::quote;
    };
    switch (state_) {
        case State::text:
            if (c == '<') state_ = State::open;
            break;
        case State::open:
        case State::subset_open: {
            const bool in_subset = state_ == State::subset_open;
            after_markup_ = in_subset ? State::subset : State::text;
            if (c == '!') {
                state_ = State::bang;
                lead_.clear();
            } else if (c == '?') {
                state_ = State::pi;
            } else if (in_subset) {
                state_ = State::subset_decl;
            } else if (c == '/') {
                state_ = State::end_tag;
            } else {
                state_ = State::tag;
                count_ = 0;
            }
            break;
        }
        case State::bang:
            enter_bang(c);
            break;
        case State::comment:
            if (ends_with("-->")) state_ = after_markup_;
            break;
        case State::pi:
            if (ends_with("?>")) state_ = after_markup_;
            break;
        case State::cdata:
            if (ends_with("]]>")) state_ = State::text;
            break;
        case State::end_tag:
            if (c == '>') state_ = State::text;
            break;
        case State::tag:
            if (c == '"' || c == '\'') {
                open_quote(State::tag);
            } else if (c == '=') {
                if (++count_ > kMaxAttributes) over_ = true;
            } else if (c == '>') {
                state_ = State::text;
            }
            break;
        case State::quote:
            if (c == quote_) state_ = after_quote_;
            break;
        case State::declaration:  // <!DOCTYPE ...>, its internal subset in brackets
            if (c == '"' || c == '\'')
                open_quote(State::declaration);
            else if (c == '[')
                state_ = State::subset;
            else if (c == '>')
                state_ = State::text;
            break;
        case State::subset:
            if (c == '<')
                state_ = State::subset_open;
            else if (c == ']')
                state_ = State::declaration;
            break;
        case State::subset_decl:  // <!ELEMENT, <!ATTLIST, <!ENTITY, <!NOTATION
            if (c == '"' || c == '\'')
                open_quote(State::subset_decl);
            else if (c == '>')
                state_ = State::subset;
            break;
    }
}

bool refers_to_external_entity(xmlParserCtxtPtr ctxt, const char* value) {
    // Bounded as the parser bounds the nesting of entities; deeper is refused.
    constexpr int kMaxNesting = 40;
    struct Walk {
        xmlParserCtxtPtr ctxt;
        bool operator()(const char* s, int depth) const {
            if (depth > kMaxNesting) return true;
            for (const char* amp = std::strchr(s, '&'); amp; amp = std::strchr(amp + 1, '&')) {
                if (amp[1] == '#') continue;
                const char* semi = std::strchr(amp, ';');
                if (!semi) return false;
                const std::string name(amp + 1, semi);
                if (name == "lt" || name == "gt" || name == "amp" || name == "apos" ||
                    name == "quot")
                    continue;
                xmlEntityPtr e =
                    xmlSAX2GetEntity(ctxt, reinterpret_cast<const xmlChar*>(name.c_str()));
                if (!e || e->etype != XML_INTERNAL_GENERAL_ENTITY) return true;
                if (e->content && (*this)(reinterpret_cast<const char*>(e->content), depth + 1))
                    return true;
            }
            return false;
        }
    };
    return Walk{ctxt}(value, 0);
}

bool attribute_declaration_allowed(xmlParserCtxtPtr ctxt, const xmlChar* default_value,
                                   std::size_t& declared) {
    if (++declared > kMaxAttributeDeclarations) return false;
    return !default_value ||
           !refers_to_external_entity(ctxt, reinterpret_cast<const char*>(default_value));
}

xmlEntityPtr external_entity_stand_in(xmlEntity& slot, const xmlEntity& external) {
    static xmlChar empty[1] = {0};
    slot = xmlEntity{};
    slot.type = XML_ENTITY_DECL;
    slot.name = external.name;  // owned by the document type, alive for the parse
    slot.etype = XML_INTERNAL_GENERAL_ENTITY;
    slot.content = empty;
    slot.checked = 2;  // checked, holds no reference
    return &slot;
}

}  // namespace xml
