// Document::replay: the tree as the events a StreamParser gives for its text,
// one walk with an explicit stack. The marks of dropped white space are the
// tree's own (kSpaceBefore, kSpaceAtEnd); texts are turned into UTF-8 in one
// buffer reused from node to node.
#include <utility>
#include <vector>

#include "impl.h"

namespace xml {

namespace {

// UTF-8 of the tree's UTF-16, in room kept from one text to the next.
class Utf8Scratch {
  public:
    std::string_view of(std::u16string_view s) {
        if (room_.size() < 3 * s.size()) room_.resize(3 * s.size());
        const char* end = utf16_to_utf8(room_.data(), s);
        return {room_.data(), static_cast<std::size_t>(end - room_.data())};
    }

  private:
    std::string room_;
};

}  // namespace

void Document::replay(ContentHandler& handler) const {
    const Impl& doc = *impl_;
    if (doc.nodes[0].count == 0) return;
    handler.declaration(doc.declaration);

    Utf8Scratch data;
    std::string values;  // the attribute values of one element, end to end
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::vector<ContentHandler::Attribute> attributes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{0, 0}};  // (node, next child)
    while (!stack.empty()) {
        const auto [p, i] = stack.back();
        const NodeRec& pn = doc.nodes[p];
        if (i == pn.count) {
            stack.pop_back();
            if (p != 0) handler.end_element((pn.flags & kSpaceAtEnd) != 0);
            continue;
        }
        ++stack.back().second;
        const std::uint32_t c = doc.kids[pn.off + i];
        const NodeRec& n = doc.nodes[c];
        const bool space_before = (n.flags & kSpaceBefore) != 0;
        switch (n.type) {
            case NodeType::element: {
                attributes.clear();
                if (n.flags & kHasAttributes) {
                    if (const AttrRun* run = doc.attributes_of(c)) {
                        values.clear();
                        spans.clear();
                        for (std::uint32_t k = 0; k < run->count; ++k) {
                            const Attr& a = doc.attrs[run->first + k];
                            const std::size_t from = values.size();
                            values += data.of({doc.text.data() + a.off, a.len});
                            spans.emplace_back(from, values.size() - from);
                        }
                        for (std::uint32_t k = 0; k < run->count; ++k)
                            attributes.push_back(
                                {doc.names.utf8(doc.attrs[run->first + k].name),
                                 std::string_view(values).substr(spans[k].first, spans[k].second)});
                    }
                }
                handler.start_element(doc.names.utf8(n.name), attributes, space_before);
                stack.emplace_back(c, 0);
                break;
            }
            case NodeType::text:
                handler.text(data.of(doc.text_of(n)), space_before);
                break;
            case NodeType::cdata:
                handler.cdata(data.of(doc.text_of(n)), space_before);
                break;
            case NodeType::comment:
                handler.comment(data.of(doc.text_of(n)), space_before);
                break;
            case NodeType::processing_instruction:
                handler.processing_instruction(doc.names.utf8(n.name), data.of(doc.text_of(n)),
                                               space_before);
                break;
            case NodeType::document:
                break;  // never a child
        }
    }
}

}  // namespace xml
