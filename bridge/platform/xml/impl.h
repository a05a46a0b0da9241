// The storage behind xml::Document, private to this folder.
//
// One document is one arena:
//  * nodes: compact 24-byte records, [0] being the document node;
//  * kids: the children of every element (and of the document node) as runs of
//    node indices, so childNodes.item(i) is one array read;
//  * text: every character data, comment, processing-instruction data and
//    attribute value, stored once in UTF-16;
//  * names: tag names, targets and attribute names, interned per document.
// Nodes are never freed one by one: a node replaced by set_text stays in the
// arena, detached, until the document is cleared or destroyed. Freeing is a few
// calls to free(), whatever the depth of the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "xml/document.h"
#include "xml/stream.h"

namespace xml {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Memory for PodVector. Small blocks come from malloc; blocks from 256 KiB up
// are mapped directly, so growing one moves its pages (mremap) instead of
// copying them into fresh memory, and trimming one gives pages back. Which
// kind a block is follows from its size alone. Throws std::bad_alloc.
void* resize_block(void* p, std::size_t old_bytes, std::size_t new_bytes);
void free_block(void* p, std::size_t bytes) noexcept;
// Asks for transparent huge pages over the whole 2 MiB pages inside [p, p + bytes),
// memory that the caller owns and has not touched yet.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// A growable array of trivially copyable values. Elements past size() are
// uninitialised. Throws std::bad_alloc when memory runs out.
template <class T>
class PodVector {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    PodVector() = default;
    PodVector(const PodVector&) = delete;
    PodVector& operator=(const PodVector&) = delete;
    PodVector(PodVector&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) {
        o.data_ = nullptr;
        o.size_ = o.cap_ = 0;
    }
    PodVector& operator=(PodVector&& o) noexcept {
        if (this != &o) {
            release();
            data_ = o.data_;
            size_ = o.size_;
            cap_ = o.cap_;
            o.data_ = nullptr;
            o.size_ = o.cap_ = 0;
        }
        return *this;
    }
    ~PodVector() { release(); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return cap_; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T& back() { return data_[size_ - 1]; }

    void clear() { size_ = 0; }
    void truncate(std::size_t n) { size_ = n; }  // REQUIRES: n <= size()
    void reserve(std::size_t n) {
        if (n > cap_) reallocate(n);
    }
    void push_back(const T& v) {
        if (size_ == cap_) grow(size_ + 1);
        data_[size_++] = v;
    }
    // Adds n uninitialised elements and returns a pointer to the first.
    T* extend(std::size_t n) {
        if (n > cap_ - size_) grow(size_ + n);
        T* p = data_ + size_;
        size_ += n;
        return p;
    }
    void append(const T* p, std::size_t n) {
        T* out = extend(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = p[i];
    }
    void shrink_to_fit() {
        if (cap_ != size_) reallocate(size_);
    }
    // Frees the memory too.
    void release() noexcept {
        free_block(data_, cap_ * sizeof(T));
        data_ = nullptr;
        size_ = cap_ = 0;
    }

  private:
    void grow(std::size_t need) {
        std::size_t c = cap_ < 8 ? 16 : cap_ * 2;
        if (c < need) c = need;
        reallocate(c);
    }
    void reallocate(std::size_t c) {
        if (c > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        data_ = static_cast<T*>(resize_block(data_, cap_ * sizeof(T), c * sizeof(T)));
        cap_ = c;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

// One node. Elements and the document node keep their children as the run
// kids[off, off + count) with room up to off + cap; the other kinds keep their
// character data as text[off, off + count).
struct NodeRec {
    NodeType type;
    std::uint8_t flags;  // kHasAttributes, kSpaceBefore, kSpaceAtEnd
    std::uint16_t reserved;
    std::uint32_t parent;  // kNone while detached; 0 for a child of the document node
    std::uint32_t name;    // element: tag name; processing instruction: target; else unused
    std::uint32_t off;
    std::uint32_t count;
    std::uint32_t cap;
};
static_assert(sizeof(NodeRec) == 24);

constexpr std::uint8_t kHasAttributes = 1;
// Where the parser dropped a whitespace-only run of character data, the tree
// remembers it, because `text` reads such a place as one space between two
// pieces of content: kSpaceBefore on the node that followed the run among its
// siblings, kSpaceAtEnd on the element whose end tag followed it.
constexpr std::uint8_t kSpaceBefore = 2;
constexpr std::uint8_t kSpaceAtEnd = 4;

// Attributes come only from a parse; they are written back on serialisation
// and are otherwise not part of the tree (no child, no text).
struct Attr {
    std::uint32_t name;
    std::uint32_t off;  // value in text
    std::uint32_t len;
};
struct AttrRun {
    std::uint32_t node;   // the element, increasing along the array
    std::uint32_t first;  // into attrs
    std::uint32_t count;
};

// Names interned per document: each distinct name once, in UTF-16 (for
// nodeName and lookups) and in UTF-8 (for serialisation and the parser).
class Names {
  public:
    std::uint32_t size() const { return static_cast<std::uint32_t>(entries_.size()); }
    const std::u16string& utf16(std::uint32_t id) const { return entries_[id].u16; }
    const std::string& utf8(std::uint32_t id) const { return entries_[id].u8; }

    // The id of the name, kNone when it was never added.
    std::uint32_t find(std::u16string_view name) const;
    std::uint32_t find(std::string_view utf8) const;
    // The id of the name, added first when new. The caller has checked that it is a name.
    std::uint32_t intern(std::string_view utf8);
    std::uint32_t intern(std::u16string_view name);

    void clear();

  private:
    struct Entry {
        std::u16string u16;
        std::string u8;
    };
    std::uint32_t add(std::u16string u16, std::string u8);
    void place(std::uint32_t id);
    void rehash(std::size_t slot_count);

    std::vector<Entry> entries_;
    // Open addressing over ids (0 = empty, else id + 1), one table per encoding.
    std::vector<std::uint32_t> slots8_;
    std::vector<std::uint32_t> slots16_;
};

struct Impl {
    Impl();

    PodVector<NodeRec> nodes;
    PodVector<std::uint32_t> kids;
    PodVector<char16_t> text;
    PodVector<Attr> attrs;
    PodVector<AttrRun> attr_runs;
    Names names;
    Declaration declaration;
    // Bumped whenever the content is replaced, so that handles to the old
    // content are refused instead of landing on unrelated new nodes.
    std::uint32_t generation = 0;
    // True while nodes[] holds exactly the tree, in document order, with no
    // detached node (as a parse leaves it); searches then scan the array.
    bool document_order = true;

    // Back to an empty document (the document node alone), memory released.
    void reset();
    // Takes over the content of `o` (a freshly parsed document); handles to the
    // previous content become stale.
    void replace_with(Impl&& o);

    std::uint32_t new_node(NodeType type, std::uint32_t name, std::uint32_t parent);
    // Copies s into the text pool and returns its offset.
    std::uint32_t store_text(std::u16string_view s);
    std::u16string_view text_of(const NodeRec& n) const { return {text.data() + n.off, n.count}; }
    const std::uint32_t* kids_of(const NodeRec& n) const { return kids.data() + n.off; }
    // Adds child to the end of parent's run of children.
    void push_kid(std::uint32_t parent, std::uint32_t child);
    // Checks everything that appendChild refuses, then appends.
    void append(std::uint32_t parent, std::uint32_t child);
    void set_text(std::uint32_t node, std::u16string_view value);
    std::u16string text_content(std::uint32_t node) const;
    // Appends the text of node (see text_content) to out.
    void append_text_content(std::uint32_t node, std::u16string& out) const;
    std::u16string_view text_view(std::uint32_t node, std::u16string& scratch) const;
    std::u16string node_name(std::uint32_t node) const {
        return std::u16string(node_name_view(node));
    }
    std::u16string_view node_name_view(std::uint32_t node) const;
    // The first element child of the document node, or kNone.
    std::uint32_t document_element() const;
    std::vector<std::uint32_t> elements_named(std::u16string_view name) const;
    // The attributes of an element that has kHasAttributes.
    const AttrRun* attributes_of(std::uint32_t node) const;

    Node handle(std::uint32_t index) { return Node(this, index, generation); }

    // Verifies that a handle still names a node of this content; throws otherwise.
    void check(std::uint32_t index, std::uint32_t handle_generation) const;
};

// The deepest nesting of elements a parse accepts, the document element counting as 1.
constexpr std::size_t kMaxDepth = 5000;

// Parses into `into` (which starts empty). False for anything that is not one
// well-formed document, or one nested deeper than kMaxDepth; throws
// std::bad_alloc when memory runs out.
bool parse_utf8(Impl& into, std::string_view bytes, const char* encoding);
bool parse_utf16(Impl& into, std::u16string_view text);

// Whether `name` is an element name that the parser reads back as exactly that name.
bool is_xml_name(std::u16string_view name);

// The declaration as serialised: `<?xml version="..."?>`, with the encoding
// when `with_encoding` (only a file written in that encoding may name it), then
// the standalone pseudo-attribute; empty when the document has none.
std::string declaration_text(const Declaration& d, bool with_encoding);

// Appends valid UTF-8 as the serialisation writes text (escaped), attribute
// values (escaped for the quotes) or markup data (as it is): the same bytes as
// serialising the same characters from the tree.
enum class Escaping { none, text, attribute };
void append_escaped(std::string& out, std::string_view utf8, Escaping escaping);
// Receives serialised UTF-8 piece by piece; write may throw, which ends the serialisation.
class ByteSink {
  public:
    virtual void write(const char* p, std::size_t n) = 0;

  protected:
    ~ByteSink() = default;
};
// Writes s as UTF-8 at p (room for 3 bytes per unit) and returns the end;
// unpaired surrogates become U+FFFD, as in automation::to_utf8.
char* utf16_to_utf8(char* p, std::u16string_view s);

// The text of a document from its events, the one home of the serialisation's
// rules: what xml_utf8() and save write for a tree (Document::replay) and what
// the streamed copy writes for a parse. An element's start tag stays open until
// the next event says whether it has children ("<A>" then content, or "<A/>");
// each node at the top level ends with CR LF; text and attribute values are
// escaped (append_escaped), markup data goes as it is. The text collects in a
// buffer; with a sink, the buffer is handed over whenever it holds about a
// megabyte, and by finish(). A sink's failure passes through.
class Serialiser final : public ContentHandler {
  public:
    // `with_encoding`: the declaration names its encoding (a file written in it).
    explicit Serialiser(bool with_encoding, ByteSink* sink = nullptr)
        : with_encoding_(with_encoding), sink_(sink) {}
    void set_sink(ByteSink* sink) { sink_ = sink; }
    // Hands what the buffer holds to the sink.
    void finish() { flush(); }
    // The text held (all of it when there is no sink).
    std::string take() { return std::move(buffer_); }

    void declaration(const Declaration& d) override;
    void start_element(std::string_view name, std::span<const Attribute> attributes,
                       bool space_before) override;
    void end_element(bool space_at_end) override;
    void text(std::string_view data, bool space_before) override;
    void cdata(std::string_view data, bool space_before) override;
    void comment(std::string_view data, bool space_before) override;
    void processing_instruction(std::string_view target, std::string_view data,
                                bool space_before) override;

  private:
    static constexpr std::size_t kBuffer = std::size_t{1} << 20;
    // A node begins inside the element whose start tag is still open.
    void child() {
        if (tag_open_) buffer_ += '>';
        tag_open_ = false;
    }
    void end_of_node() {
        if (open_.empty()) buffer_ += "\r\n";
        if (sink_ && buffer_.size() >= kBuffer) flush();
    }
    void flush_if_full() {
        if (sink_ && buffer_.size() >= kBuffer) flush();
    }
    void flush();

    bool with_encoding_;
    ByteSink* sink_;
    std::string buffer_;
    std::vector<std::string> open_;  // the names of the open elements
    bool tag_open_ = false;          // "<name ..." written, its ">" or "/>" not yet
};

}  // namespace xml
