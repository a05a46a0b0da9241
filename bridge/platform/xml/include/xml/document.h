// The XML document: a DOM of our own, parsed by expat.
//
// A Document owns all its nodes. Node and NodeList are small handles into it,
// valid while the document lives. A null Node stands for "no node" (what
// NodeList::item gives outside the list); using it raises object_not_set.
//
// Contracts kept throughout:
//  * load_xml never raises for bad input: it gives false for anything that is
//    not one well-formed document, and then the document is empty;
//  * whitespace-only text between elements is dropped on parse;
//  * no external entity or DTD is ever loaded; expat's amplification limits stay on;
//  * parse, serialise, text, search and destruction are iterative (no recursion
//    on depth), and NodeList::item is O(1);
//  * serialisation writes no declaration and no indentation and escapes &, <, >.
// Thread-safety: a document is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace xml {

enum class NodeType : std::uint8_t { element, text, cdata, comment, processing_instruction, document };

class Document;
struct Impl;  // the document's storage, private to the implementation

class Node {
public:
    Node() = default;
    bool is_null() const { return impl_ == nullptr; }
    explicit operator bool() const { return impl_ != nullptr; }

    NodeType type() const;
    // Tag name of an element; "#text", "#cdata-section", "#comment", a processing
    // instruction's target, "#document" for the document node.
    std::u16string node_name() const;
    // Concatenated character data of the node and all its descendants, untrimmed.
    std::u16string text() const;
    // Replaces the node's content with one text node holding `value` (none when empty).
    void set_text(std::u16string_view value) const;
    class NodeList child_nodes() const;
    // Appends `child` (a node of the same document that has no parent) as the last child.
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

    // A new element of exactly that name, not yet in the tree. Throws for a name
    // that is not a valid XML name.
    Node create_element(std::u16string_view name);
    // Appends `child` to the document: an element becomes the document element
    // (a second one raises).
    void append_child(Node child);
    // The document element, or a null Node for an empty document.
    Node document_element() const;
    // The document node itself (its node_name is "#document").
    Node as_node() const;
    // Every element of that name (case-sensitive), document element included, in document order.
    NodeList get_elements_by_tag_name(std::u16string_view name) const;

    // The whole document as text; empty for an empty document.
    std::u16string xml() const;
    std::string xml_utf8() const;

    void set_async(bool value) { async_ = value; }
    bool async() const { return async_; }

    // Replaces the content with the parsed text; false (and an empty document)
    // for anything that is not a well-formed document.
    bool load_xml(std::u16string_view text);
    bool load_xml_utf8(std::string_view utf8);

    // Writes xml_utf8() to the file at `path`, mapped by settings::map_dos_path,
    // creating the parent directory if needed and replacing the file atomically.
    // An empty document writes an empty file. Throws on failure, naming the path.
    void save(std::u16string_view path) const;

private:
    std::unique_ptr<Impl> impl_;
    bool async_ = true;
};

}  // namespace xml
