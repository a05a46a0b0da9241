// The XML document: a DOM of our own, parsed by libxml2's push parser.
//
// A Document owns all its nodes. Node and NodeList are small handles into it,
// valid while the document lives. A null Node stands for "no node" (what
// NodeList::item gives outside the list); using it raises object_not_set.
// Replacing the content (load_xml, load_xml_utf8) makes the handles to the old
// content stale: using one raises E_FAIL instead of reaching a new node.
//
// Contracts kept throughout:
//  * load_xml never raises for bad input: it gives false for anything that is
//    not one well-formed document, and then the document is empty;
//  * whitespace-only text (space, tab, CR, LF) between elements is dropped on
//    parse (the tree remembers where, for `text`), adjacent character data is
//    one text node, the XML declaration and the document type are not nodes
//    (the declaration is kept beside the tree and written back);
//  * a document nested deeper than 5000 elements (the document element
//    counting as 1) does not parse;
//  * no external entity or DTD is ever loaded (a reference to an external
//    entity gives nothing, one to an undeclared entity fails the parse);
//    the parser's default limits stay on (entity amplification, a name of at
//    most 50,000 bytes, a comment, CDATA section, processing instruction or
//    attribute value, its entities expanded, of at most ten million);
//  * parse, serialise, text, search and destruction are iterative (no recursion
//    on depth), and NodeList::item is O(1);
//  * serialisation writes the parsed declaration (without its encoding, since
//    the text is not in it) and no indentation, ends each node at the top level
//    (declaration, document element, comments, processing instructions) with
//    CR LF, escapes &, <, > in text and writes its CR as "&#13;" and its LF as
//    CR LF, writes an element without children as <A/>, and reads back to the
//    same tree; attributes of a parsed document are kept and written back.
// Errors are automation::Error values (automation/error.h); running out of
// memory throws std::bad_alloc. A document holds at most 2^32 - 1 nodes and as
// many UTF-16 units of text; beyond that it is out of memory.
// Thread-safety: a document and its handles are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace xml {

enum class NodeType : std::uint8_t {
    element,
    text,
    cdata,
    comment,
    processing_instruction,
    document
};

class Document;
class ContentHandler;  // xml/stream.h
struct Impl;           // the document's storage, private to the implementation

// A handle to one node; copying it copies the handle, not the node. The
// mutating calls are const because they change the document, not the handle.
class Node {
  public:
    Node() = default;
    bool is_null() const { return impl_ == nullptr; }
    explicit operator bool() const { return impl_ != nullptr; }

    NodeType type() const;
    // Tag name of an element; "#text", "#cdata-section", "#comment", a processing
    // instruction's target, "#document" for the document node.
    std::u16string node_name() const;
    // node_name() without a copy: a view into the document (or of a constant),
    // valid while the document's content is not replaced.
    std::u16string_view node_name_view() const;
    // Of an element or the document, as the platform gives it with white space
    // not preserved: the text and CDATA of all descendants in document order
    // (comments and processing instructions add nothing); where the parse
    // dropped white space between two pieces of that content, one space;
    // leading white space trimmed up to the first text or CDATA node (a CDATA
    // section, even an empty one, ends the trimming); trailing white space of
    // the whole trimmed; white space inside a text node kept as it is.
    // "<A>x<B/>  <C>y</C></A>" gives "x y". Of any other node: its own data.
    std::u16string text() const;
    // text() without a copy where it can be had: a view into the document when
    // the text is one piece (a node's own data, an element with at most one
    // text or CDATA child), else the text built into `scratch` and a view of it.
    // Valid until the document changes or `scratch` is modified.
    std::u16string_view text_view(std::u16string& scratch) const;
    // On an element: replaces all its children with one text node holding
    // `value` (none when empty); the children it had become detached and can
    // be appended elsewhere. On a text, CDATA, comment or processing
    // instruction node: replaces its data; E_FAIL when the data would end the
    // node early ("]]>", "--" or a final "-", "?>"). On the document: E_FAIL.
    void set_text(std::u16string_view value) const;
    // The node's children (empty for a node that cannot have any); a live list.
    class NodeList child_nodes() const;
    // Appends `child`, a node of the same document without a parent, as the last
    // child of this element or of the document node. Raises E_FAIL (naming the
    // cause) for a child that already has a parent (it is not moved), belongs to
    // another document, is the document node, is this node or one of its
    // ancestors; for a parent that cannot have children; and at the document
    // node for a second element or for text. A null child: object_not_set.
    void append_child(Node child) const;

    bool operator==(const Node& o) const {
        return impl_ == o.impl_ && index_ == o.index_ && generation_ == o.generation_;
    }

  private:
    friend class Document;
    friend class NodeList;
    friend struct Impl;
    Node(Impl* impl, std::uint32_t index, std::uint32_t generation)
        : impl_(impl), index_(index), generation_(generation) {}
    const Impl& checked() const;
    Impl* impl_ = nullptr;
    std::uint32_t index_ = 0;
    std::uint32_t generation_ = 0;  // the document content the handle belongs to
};

// A child list is live: it shows the node's children as they are at each call.
// A search result is fixed when the search runs. A default-constructed list is empty.
class NodeList {
  public:
    NodeList() = default;
    // The number of nodes (at most INT32_MAX are reachable).
    std::int32_t length() const;
    // The node at 0-based `index`; a null Node (no error) outside the list.
    Node item(std::int64_t index) const;

  private:
    friend class Node;
    friend class Document;
    friend struct Impl;
    std::shared_ptr<const std::vector<std::uint32_t>> found_;  // a search result, else null
    Impl* impl_ = nullptr;
    std::uint32_t parent_ = 0;  // whose children, when not a search result
    std::uint32_t generation_ = 0;
};

class Document {
  public:
    Document();
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // A new element of exactly that name, not yet in the tree. E_FAIL, naming
    // the name, for one that is not an XML name as the parser reads it back.
    Node create_element(std::u16string_view name);
    // Appends `child` to the document node (see Node::append_child): an element
    // becomes the document element; a second one raises.
    void append_child(Node child);
    // The document element, or a null Node for an empty document.
    Node document_element() const;
    // The document node itself (its node_name is "#document").
    Node as_node() const;
    // Every element of that name (case-sensitive), document element included,
    // in document order; elements not in the tree are not found.
    NodeList get_elements_by_tag_name(std::u16string_view name) const;

    // The whole document as text; empty for an empty document. Unpaired
    // surrogates are written as U+FFFD.
    std::u16string xml() const;
    std::string xml_utf8() const;

    void set_async(bool value) { async_ = value; }
    bool async() const { return async_; }

    // Replaces the content with the parsed text; false (and an empty document)
    // for anything that is not a well-formed document. The UTF-16 text is read
    // as it stands (an encoding declaration in it is ignored); the bytes of
    // load_xml_utf8 are read as UTF-8 unless their declaration names another
    // encoding of UTF-8, UTF-16 (LE, BE), ISO-8859-1 and US-ASCII; a
    // declaration naming any other encoding does not parse.
    bool load_xml(std::u16string_view text);
    bool load_xml_utf8(std::string_view bytes);

    // Writes the document to the file at `path`, mapped by settings::map_dos_path:
    // a parsed declaration first (with its encoding, then CR LF), the rest as
    // xml() writes it, all in the encoding the declaration names when it is one
    // the reply decoder knows (UTF-8, UTF-16, UTF-16LE/BE, ISO-8859-1, US-ASCII,
    // Windows-1252; a character beyond a single-byte encoding as a character
    // reference), else in UTF-8;
    // creating the parent directories if needed (mode 0700) and replacing the
    // file atomically (temporary file in the same directory, renamed over it;
    // created 0666, so the user's umask decides). An empty document writes an
    // empty file. On failure raises an
    // Error naming the path, the mapped file, the step and the system's cause:
    // E_ACCESSDENIED for EACCES/EPERM/EROFS/EISDIR, HRESULT_FROM_WIN32(3) for a
    // missing or blocked directory, HRESULT_FROM_WIN32(112) for a full disk,
    // else E_FAIL; the mapping's own E_INVALIDARG passes through.
    void save(std::u16string_view path) const;

    // Hands the tree to `handler` as a StreamParser hands over the text it was
    // parsed from (see xml/stream.h): the declaration, then every node in
    // document order, with the marks of the white space the parse dropped, all
    // in UTF-8 (unpaired surrogates as U+FFFD). Nothing for an empty document.
    void replay(ContentHandler& handler) const;

  private:
    std::unique_ptr<Impl> impl_;
    bool async_ = true;
};

}  // namespace xml
