// What every parse of outside input with libxml2 shares, whatever builds on
// its events (the tree of parse.cc, or a consumer that streams them):
//
//  * quiet_errors(handlers) and quiet_context(ctxt): the parser's errors and
//    warnings go to handlers of that one parser that discard them;
//  * QuietThread: for the length of one parse, libxml2's handlers of the
//    calling thread are ones that discard, and are put back as they were
//    after. A host may have set them for its own use (or leaves them writing
//    to its stderr); the parser reaches them for what it raises with no
//    parser at hand (a failed encoding conversion, a buffer out of memory),
//    and before the parser's own for everything when the host set a
//    structured one. This libxml2 (2.9) has no per-parser channel for either.
//  * AttributeBound: no element may carry more than kMaxAttributes attributes
//    (namespace declarations among them). libxml2 checks an element's
//    attributes for duplicates pair by pair, in time that grows with the
//    square of their count, after the whole start tag has arrived; the bound
//    is applied to the bytes before the parser gets them;
//  * refers_to_external_entity: the rule that no attribute value, nor an
//    attribute's default, refers to an external entity, directly or through
//    internal ones (the parser, kept from reading external entities, would
//    otherwise take such a value as empty);
//  * attribute_declaration_allowed: that rule for defaults, and a bound on
//    the attribute declarations of the document type;
//  * external_entity_stand_in: what a reference to an external entity gives
//    in content: nothing, as an empty internal entity would.
//
// Not thread-safe per object; each parse has its own.
#pragma once

#include <libxml/parser.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace xml {

// More attributes than this on one element, and the document does not parse.
// A reply's records carry none; real documents stay far below it. The
// parser's check costs up to kMaxAttributes / 2 name comparisons an attribute,
// so the bound is also what an element at it costs per byte.
constexpr std::size_t kMaxAttributes = 256;

// More attribute declarations than this in the document type (all elements
// together), and the document does not parse: libxml2 files each one in a list
// it walks, in time that grows with the square of their count for namespace
// declarations. A reply has no document type at all.
constexpr std::size_t kMaxAttributeDeclarations = 4 * kMaxAttributes;

// libxml2's own set-up, once per process, before anything else of it is used
// (it is not safe to race: two threads setting up its per-thread state at
// once lose one of its locks).
void initialise_parser();

// Sets the handlers' error and warning callbacks to ones that discard.
void quiet_errors(xmlSAXHandler& handlers);

// Discards what the parser's validity context would report (warnings about
// declarations, which it sends through the process-wide handler otherwise).
void quiet_context(xmlParserCtxtPtr ctxt);

// Silences libxml2's error handlers of the calling thread while it lives and
// restores them, as they were, when it ends. Sets the parser up first.
class QuietThread {
  public:
    QuietThread();
    ~QuietThread();
    QuietThread(const QuietThread&) = delete;
    QuietThread& operator=(const QuietThread&) = delete;

  private:
    std::unique_lock<std::recursive_mutex>
        lock_;  // held on a thread libxml2 takes for its main one
    xmlGenericErrorFunc generic_;
    void* generic_context_;
    xmlStructuredErrorFunc structured_;
    void* structured_context_;
};

// Counts the attributes of each start tag in the bytes of a document, in one
// pass, however they are split into pieces. The bytes may be in UTF-8, an
// ASCII-compatible encoding, or UTF-16 or UCS-4 (told by the first bytes):
// only the markup characters, all ASCII, matter.
class AttributeBound {
  public:
    // Reads the next piece; false once an element has more than kMaxAttributes.
    bool feed(std::string_view bytes);

  private:
    enum class State : std::uint8_t {
        text,
        open,
        bang,
        comment,
        cdata,
        pi,
        tag,
        end_tag,
        quote,
        declaration,
        subset,
        subset_open,
        subset_decl,
    };
    bool scan(std::string_view bytes);
    const unsigned char* markup_run(const unsigned char* p, const unsigned char* end);
    static const unsigned char* find(const unsigned char* p, const unsigned char* end,
                                     unsigned char c);
    void remember(const unsigned char* p, const unsigned char* end);
    void character(char c);
    void enter_bang(char c);
    bool ends_with(std::string_view s) const;

    State state_ = State::text;
    State after_quote_ = State::text;   // where a quoted literal returns
    State after_markup_ = State::text;  // where a comment or PI returns
    char quote_ = 0;
    std::string lead_;          // what followed "<!" so far
    std::uint64_t recent_ = 0;  // the last eight characters, the latest lowest
    std::size_t count_ = 0;
    bool over_ = false;
    // How the bytes make characters: decided from the first two.
    int width_ = 0;  // 0 until known, then 1 or 2
    bool big_endian_ = false;
    std::string head_;      // the first bytes, until the width is known
    unsigned partial_ = 0;  // the first byte of a 16-bit unit split between pieces
    bool has_partial_ = false;
};

// Whether `value` (an attribute value or default as the parser hands it over,
// entity references left in it) refers to an external entity, directly or
// through the replacement text of internal ones, or to one never declared.
bool refers_to_external_entity(xmlParserCtxtPtr ctxt, const char* value);

// The check of the attributeDecl handler, before it hands the declaration to
// libxml2: false when it is one more than kMaxAttributeDeclarations (counted
// in `declared`, one per parse) or its default refers to an external entity.
bool attribute_declaration_allowed(xmlParserCtxtPtr ctxt, const xmlChar* default_value,
                                   std::size_t& declared);

// What the getEntity handler returns for an external parsed entity, so that
// its reference in content gives nothing: an empty internal entity of the
// same name, held in `slot` (one per parse).
xmlEntityPtr external_entity_stand_in(xmlEntity& slot, const xmlEntity& external);

}  // namespace xml
