// The tree operations of the document and the public handles over them.
#include <algorithm>
#include <limits>
#include <utility>

#include "automation/error.h"
#include "automation/text.h"
#include "impl.h"

namespace xml {

namespace {

using automation::Error;
namespace errors = automation::errors;

// Gives each refusal of appendChild the same code and prefix. It only builds the error, so the
// caller has to throw it.
Error hierarchy_error(std::u16string_view what) {
    return errors::from_hresult(E_FAIL, u"appendChild: " + std::u16string(what));
}

// kNone marks "no node" in parent links and lookups, so it must not become a real index. Sizes
// from kNone upwards are therefore refused, as running out of memory, before the cast could cut
// them short.
std::uint32_t checked_u32(std::size_t v) {
    if (v >= kNone) throw std::bad_alloc();  // beyond what 32-bit indices address
    return static_cast<std::uint32_t>(v);
}

// Decides how a record's `off` and `count` are read. For an element or the document they describe
// a run of child indices in `kids`; for the other types they are an offset and a length in the
// text pool. Code that walks children must test the type first, or it would take a text's length
// for a number of children.
bool has_children_run(NodeType t) { return t == NodeType::element || t == NodeType::document; }
bool is_character_data(NodeType t) { return t == NodeType::text || t == NodeType::cdata; }

// The white space of XML: what the parser drops and `text` trims.
bool is_xml_space(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

std::u16string_view trim_leading(std::u16string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_xml_space(s[i])) ++i;
    return s.substr(i);
}

std::u16string_view trim_trailing(std::u16string_view s) {
    std::size_t n = s.size();
    while (n > 0 && is_xml_space(s[n - 1])) --n;
    return s.substr(0, n);
}

}  // namespace

// ---- Impl ---------------------------------------------------------------------

Impl::Impl() { nodes.push_back(NodeRec{NodeType::document, 0, 0, kNone, 0, 0, 0, 0}); }

// Empties the document but puts the document record back at index 0, because as_node,
// document_element and the search start from that index without testing for it. The new generation
// makes handles to the old content fail in check.
void Impl::reset() {
    nodes.release();
    kids.release();
    text.release();
    attrs.release();
    attr_runs.release();
    names.clear();
    declaration = Declaration{};
    nodes.push_back(NodeRec{NodeType::document, 0, 0, kNone, 0, 0, 0, 0});
    document_order = true;
    ++generation;
}

// Moves the content into this Impl instead of swapping the Impl itself, since Node and NodeList
// hold a plain pointer to it that has to stay valid across a load.
void Impl::replace_with(Impl&& o) {
    nodes = std::move(o.nodes);
    kids = std::move(o.kids);
    text = std::move(o.text);
    attrs = std::move(o.attrs);
    attr_runs = std::move(o.attr_runs);
    names = std::move(o.names);
    declaration = std::move(o.declaration);
    document_order = o.document_order;
    // Counted up here, not copied from `o`: the other Impl has a count of its own, which could
    // equal the one that old handles carry and so let them pass check.
    ++generation;
}

// An index means something only within one generation. After a load the same number may name an
// unrelated node, so a range test alone would not notice a stale handle.
void Impl::check(std::uint32_t index, std::uint32_t handle_generation) const {
    if (handle_generation != generation || index >= nodes.size())
        throw errors::from_hresult(
            E_FAIL, u"the node belongs to content that its document has since replaced");
}

// Records the parent but does not enter the node in the parent's run of children; push_kid does
// both. Adding a record can move the others, so a NodeRec reference must not be kept across this
// call.
std::uint32_t Impl::new_node(NodeType type, std::uint32_t name, std::uint32_t parent) {
    const std::uint32_t index = checked_u32(nodes.size());
    nodes.push_back(NodeRec{type, 0, 0, parent, name, 0, 0, 0});
    return index;
}

std::uint32_t Impl::store_text(std::u16string_view s) {
    const std::uint32_t off = checked_u32(text.size());
    // The end of the text is checked as well as its start, before anything is added. A refused
    // text leaves the pool as it was, and callers can cast the length to 32 bits without losing
    // any of it.
    checked_u32(text.size() + s.size());
    text.append(s.data(), s.size());
    return off;
}

// Adds to the parent's run without any of the checks of append, so the caller must know that the
// child is free and allowed there. A parent without a run gets one at the end of the pool.
// Example: a run at 0 with one slot, in a pool of 3, does not end the pool, so a second child
// moves it to 3 with four slots and the pool grows to 7.
void Impl::push_kid(std::uint32_t parent, std::uint32_t child) {
    NodeRec* n = &nodes[parent];
    if (n->count == n->cap) {
        if (n->cap == 0) n->off = checked_u32(kids.size());
        if (std::size_t{n->off} + n->cap == kids.size()) {
            // The run ends the pool: grow it in place.
            checked_u32(kids.size() + 1);
            kids.push_back(child);
            ++n->cap;
            ++n->count;
            nodes[child].parent = parent;
            return;
        }
        // Move the run to the end of the pool with room to grow; the old slots stay unused.
        const std::uint32_t cap = checked_u32(std::max<std::size_t>(4, std::size_t{n->cap} * 2));
        const std::uint32_t off = checked_u32(kids.size());
        checked_u32(kids.size() + cap);
        kids.extend(cap);
        // The addresses are taken after extend, which may have moved the pool. Offsets stay good
        // across that, which is why runs are kept as offsets and not as pointers.
        std::memcpy(kids.data() + off, kids.data() + n->off, n->count * sizeof(std::uint32_t));
        n->off = off;
        n->cap = cap;
    }
    kids[n->off + n->count++] = child;
    nodes[child].parent = parent;
}

// Makes all its checks before the first change, so a refused append leaves the tree untouched.
// Both indices must already be valid; Node::append_child sees to that.
void Impl::append(std::uint32_t parent, std::uint32_t child) {
    const NodeRec& p = nodes[parent];
    const NodeRec& c = nodes[child];
    if (!has_children_run(p.type))
        throw hierarchy_error(node_name(parent) + u" nodes cannot have children");
    if (c.type == NodeType::document) throw hierarchy_error(u"the document node cannot be a child");
    if (c.parent != kNone) throw hierarchy_error(u"the node already has a parent; it is not moved");
    if (child == parent) throw hierarchy_error(u"a node cannot be its own child");
    // The child is known to have no parent here, so it can be an ancestor of `parent` only as the
    // root of the subtree that holds it, and only if it has children. The climb is skipped for a
    // childless element, the usual case when a tree is built from the top down.
    if (c.count > 0 && c.type == NodeType::element) {
        for (std::uint32_t a = p.parent; a != kNone; a = nodes[a].parent)
            if (a == child) throw hierarchy_error(u"a node cannot be appended below itself");
    }
    // Comments and processing instructions pass both tests, so the document may have several of
    // them beside its one element.
    if (p.type == NodeType::document) {
        if (is_character_data(c.type))
            throw hierarchy_error(u"text cannot stand outside the document element");
        if (c.type == NodeType::element && document_element() != kNone)
            throw hierarchy_error(u"the document already has a document element");
    }
    push_kid(parent, child);
    // White space dropped before it in its old place says nothing about the new one.
    nodes[child].flags &= static_cast<std::uint8_t>(~kSpaceBefore);
    // The child's index may now disagree with its place in the tree, so elements_named has to walk
    // the tree from here on.
    document_order = false;
}

// For an element this replaces all children with one text node, or with none when the value is
// empty. For the other types it replaces the data itself; the old units stay in the pool unused.
void Impl::set_text(std::uint32_t node, std::u16string_view value) {
    NodeType type = nodes[node].type;
    if (type == NodeType::document)
        throw errors::from_hresult(E_FAIL, u"the text of the document node cannot be set");
    if (type != NodeType::element) {
        // Data that would end the markup early cannot be written back; refuse it.
        const bool breaks =
            (type == NodeType::comment &&
             (value.find(u"--") != value.npos || (!value.empty() && value.back() == u'-'))) ||
            (type == NodeType::cdata && value.find(u"]]>") != value.npos) ||
            (type == NodeType::processing_instruction && value.find(u"?>") != value.npos);
        if (breaks)
            throw errors::from_hresult(
                E_FAIL, u"the text would end the " + node_name(node) + u" node early");
        const std::uint32_t off = store_text(value);
        nodes[node].off = off;
        nodes[node].count = static_cast<std::uint32_t>(value.size());
        return;
    }
    {
        // The reference lives in this block only, because new_node below can move the records. The
        // children are detached, not destroyed: their records and content remain, so handles to
        // them still work and they can be appended elsewhere. The run keeps its room, which
        // push_kid fills again.
        NodeRec& n = nodes[node];
        for (std::uint32_t i = 0; i < n.count; ++i) nodes[kids[n.off + i]].parent = kNone;
        n.count = 0;
        n.flags &= static_cast<std::uint8_t>(~kSpaceAtEnd);
    }
    // Detached elements are still in `nodes`, and a plain scan over the records would find them.
    document_order = false;
    if (value.empty()) return;
    const std::uint32_t off = store_text(value);
    const std::uint32_t t = new_node(NodeType::text, 0, kNone);
    nodes[t].off = off;
    nodes[t].count = static_cast<std::uint32_t>(value.size());
    push_kid(node, t);
}

std::u16string Impl::text_content(std::uint32_t node) const {
    std::u16string out;
    const std::u16string_view v = text_view(node, out);
    // text_view answers either with a view into the text pool or with one over `out`. Equal
    // addresses mean the second, and `out` can then be returned without another copy.
    if (!v.empty() && v.data() == out.data()) return out;  // built in place
    return std::u16string(v);
}

// The view points into the pool or into `scratch`, so it holds only until either changes. Nodes
// without children give their data untrimmed; trimming applies to elements and the document.
std::u16string_view Impl::text_view(std::uint32_t node, std::u16string& scratch) const {
    const NodeRec& n = nodes[node];
    if (!has_children_run(n.type)) return text_of(n);
    if (n.count == 0) return {};
    if (n.count == 1) {
        // One piece: the rule comes down to trimming it, a view into the pool.
        const NodeRec& only = nodes[kids[n.off]];
        if (only.type == NodeType::text) return trim_trailing(trim_leading(text_of(only)));
        if (only.type == NodeType::cdata) return trim_trailing(text_of(only));
    }
    scratch.clear();
    append_text_content(node, scratch);
    return scratch;
}

// The text of an element or of the document, with white space not preserved:
// the text and CDATA of the descendants in document order; where the parser
// dropped white space between two pieces of that content, one space; leading
// white space trimmed until the first text or CDATA node (a CDATA section, even
// an empty one, ends the trimming; elements, comments and processing
// instructions do not); trailing white space of the whole trimmed. White space
// inside a text node stays as it is.
void Impl::append_text_content(std::uint32_t node, std::u16string& out) const {
    const std::size_t start = out.size();
    bool trimming = true;  // nothing but leading white space met so far
    bool content = false;  // a piece of text or CDATA has been met
    bool space = false;    // dropped white space since the last piece
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{node, 0}};  // (node, next child)
    while (!stack.empty()) {
        const std::uint32_t p = stack.back().first;
        const std::uint32_t i = stack.back().second;
        if (i == nodes[p].count) {
            if (stack.size() > 1 && (nodes[p].flags & kSpaceAtEnd)) space = true;
            stack.pop_back();
            continue;
        }
        ++stack.back().second;
        const std::uint32_t c = kids[nodes[p].off + i];
        const NodeRec& cn = nodes[c];
        if (cn.flags & kSpaceBefore) space = true;
        if (is_character_data(cn.type)) {
            std::u16string_view piece = text_of(cn);
            if (trimming && cn.type == NodeType::text) {
                piece = trim_leading(piece);
                if (piece.empty()) continue;  // white space alone (set as text): still leading
            }
            trimming = false;
            if (space && content) out.push_back(u' ');
            space = false;
            content = true;
            out.append(piece);
        } else if (cn.type == NodeType::element) {
            stack.emplace_back(c, 0);
        }
    }
    out.resize(start + trim_trailing(std::u16string_view(out).substr(start)).size());
}

std::u16string_view Impl::node_name_view(std::uint32_t node) const {
    const NodeRec& n = nodes[node];
    switch (n.type) {
        case NodeType::element:
        case NodeType::processing_instruction:
            return names.utf16(n.name);
        case NodeType::text:
            return u"#text";
        case NodeType::cdata:
            return u"#cdata-section";
        case NodeType::comment:
            return u"#comment";
        case NodeType::document:
            return u"#document";
    }
    return {};
}

std::uint32_t Impl::document_element() const {
    const NodeRec& d = nodes[0];
    for (std::uint32_t i = 0; i < d.count; ++i) {
        const std::uint32_t c = kids[d.off + i];
        if (nodes[c].type == NodeType::element) return c;
    }
    return kNone;
}

std::vector<std::uint32_t> Impl::elements_named(std::u16string_view name) const {
    std::vector<std::uint32_t> out;
    const std::uint32_t id = names.find(name);
    if (id == kNone) return out;
    // As long as the records lie in document order and all belong to the tree, one pass over them
    // gives the answer. The type is tested too, because processing instructions take their names
    // from the same table and text nodes carry name 0.
    if (document_order) {
        for (std::uint32_t i = 1; i < nodes.size(); ++i)
            if (nodes[i].name == id && nodes[i].type == NodeType::element) out.push_back(i);
        return out;
    }
    // Walks down from the document, so elements that were created but never placed, or were
    // detached, are not reached.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{0, 0}};
    while (!stack.empty()) {
        const std::uint32_t p = stack.back().first;
        const std::uint32_t i = stack.back().second;
        if (i == nodes[p].count) {
            stack.pop_back();
            continue;
        }
        ++stack.back().second;
        const std::uint32_t c = kids[nodes[p].off + i];
        if (nodes[c].type != NodeType::element) continue;
        if (nodes[c].name == id) out.push_back(c);
        if (nodes[c].count > 0) stack.emplace_back(c, 0);
    }
    return out;
}

// A binary search, which needs `attr_runs` sorted by node. With runs for nodes 2, 5 and 9, asking
// for 6 stops at the run of 9, which is not a match, and gives null: the node has no attributes.
const AttrRun* Impl::attributes_of(std::uint32_t node) const {
    const AttrRun* first = attr_runs.data();
    const AttrRun* last = first + attr_runs.size();
    const AttrRun* it = std::lower_bound(
        first, last, node, [](const AttrRun& r, std::uint32_t n) { return r.node < n; });
    return it != last && it->node == node ? it : nullptr;
}

// ---- Node ---------------------------------------------------------------------

const Impl& Node::checked() const {
    if (!impl_) throw errors::object_not_set();
    impl_->check(index_, generation_);
    return *impl_;
}

NodeType Node::type() const { return checked().nodes[index_].type; }
std::u16string Node::node_name() const { return checked().node_name(index_); }
std::u16string_view Node::node_name_view() const { return checked().node_name_view(index_); }
std::u16string Node::text() const { return checked().text_content(index_); }
std::u16string_view Node::text_view(std::u16string& scratch) const {
    return checked().text_view(index_, scratch);
}

void Node::set_text(std::u16string_view value) const {
    checked();
    impl_->set_text(index_, value);
}

// Copies no children. The list keeps the parent's index and looks its run up on each call, so it
// follows later changes to that node.
NodeList Node::child_nodes() const {
    checked();
    NodeList list;
    list.impl_ = impl_;
    list.parent_ = index_;
    list.generation_ = generation_;
    return list;
}

void Node::append_child(Node child) const {
    checked();
    if (!child.impl_) throw errors::object_not_set();
    // Compared before the child is checked, since an index and a generation have meaning only
    // within their own document.
    if (child.impl_ != impl_) throw hierarchy_error(u"the node belongs to another document");
    child.checked();
    impl_->append(index_, child.index_);
}

// ---- NodeList -----------------------------------------------------------------

std::int32_t NodeList::length() const {
    constexpr std::size_t kMax = std::numeric_limits<std::int32_t>::max();
    // A search result counts its own stored indices and does not ask the document; the nodes it
    // hands out are still checked when used.
    if (found_) return static_cast<std::int32_t>(std::min(found_->size(), kMax));
    if (!impl_) return 0;
    impl_->check(parent_, generation_);
    const NodeRec& n = impl_->nodes[parent_];
    if (!has_children_run(n.type)) return 0;
    return static_cast<std::int32_t>(std::min<std::size_t>(n.count, kMax));
}

Node NodeList::item(std::int64_t index) const {
    // length() also checks the generation and yields 0 for a list without a document, so the lines
    // below can use impl_ freely. The comparison is made in 64 bits, before the index is narrowed.
    if (index < 0 || index >= length()) return Node();
    if (found_) return Node(impl_, (*found_)[static_cast<std::size_t>(index)], generation_);
    const NodeRec& n = impl_->nodes[parent_];
    return Node(impl_, impl_->kids[n.off + static_cast<std::uint32_t>(index)], generation_);
}

// ---- Document -----------------------------------------------------------------

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::~Document() = default;

Node Document::create_element(std::u16string_view name) {
    std::uint32_t id = impl_->names.find(name);
    // A name already in the table is not validated again, so nothing unfit for an element name may
    // be interned. A refused name is not entered.
    if (id == kNone) {
        if (!is_xml_name(name))
            throw errors::from_hresult(
                E_FAIL, u"createElement: not a valid XML name: \"" + std::u16string(name) + u"\"");
        id = impl_->names.intern(name);
    }
    const std::uint32_t node = impl_->new_node(NodeType::element, id, kNone);
    // The new record stands outside the tree, where a scan over the records would wrongly count it
    // as found.
    impl_->document_order = false;
    return impl_->handle(node);
}

void Document::append_child(Node child) { as_node().append_child(child); }

Node Document::document_element() const {
    const std::uint32_t e = impl_->document_element();
    return e == kNone ? Node() : impl_->handle(e);
}

Node Document::as_node() const { return impl_->handle(0); }

// The result is a snapshot that copies of the list share; later changes to the tree do not alter
// it, unlike a list from child_nodes.
NodeList Document::get_elements_by_tag_name(std::u16string_view name) const {
    NodeList list;
    list.found_ = std::make_shared<const std::vector<std::uint32_t>>(impl_->elements_named(name));
    list.impl_ = impl_.get();
    list.generation_ = impl_->generation;
    return list;
}

std::u16string Document::xml() const { return automation::from_utf8(xml_utf8()); }

std::string Document::xml_utf8() const {
    Serialiser text(/*with_encoding=*/false);
    replay(text);
    return text.take();
}

namespace {

// Replaces the content of `doc` by what `parse` makes of its input, or empties
// it when the input does not parse or the parse throws.
template <class Parse>
bool load(Impl& doc, Parse&& parse) {
    try {
        Impl parsed;
        const bool ok = parse(parsed);
        if (ok)
            doc.replace_with(std::move(parsed));
        else
            doc.reset();
        return ok;
    } catch (...) {
        doc.reset();
        throw;
    }
}

}  // namespace

bool Document::load_xml(std::u16string_view text) {
    return load(*impl_, [&](Impl& into) { return parse_utf16(into, text); });
}

bool Document::load_xml_utf8(std::string_view utf8) {
    return load(*impl_, [&](Impl& into) { return parse_utf8(into, utf8, nullptr); });
}

}  // namespace xml
