/*
 * Counts the elements, text bytes and input bytes of an XML document while libxml2 parses it piece
 * by piece. begin() makes a new push parser, write() feeds it, and finish() closes the document
 * and tells whether it was well-formed. The parser context carries a pointer to its FastCount,
 * which the callbacks follow to reach the public counts.
 */
#include "fast_parse.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>

namespace bench {

struct FastCount::Impl {
    xmlSAXHandler sax{};
    xmlParserCtxtPtr ctxt = nullptr;
    bool failed = false;

    // The context does not free the document that the default handlers attach to it, so that goes
    // first. A second call does nothing.
    void release() {
        if (!ctxt) return;
        if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
        xmlFreeParserCtxt(ctxt);
        ctxt = nullptr;
    }
};

namespace {

FastCount& self(void* ctx) {
    return *static_cast<FastCount*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
}
void on_start(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int,
              int, const xmlChar**) {
    ++self(ctx).elements;
}
void on_end(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void on_text(void* ctx, const xmlChar*, int len) {
    self(ctx).characters += static_cast<std::size_t>(len);
}

}  // namespace

FastCount::FastCount() : impl_(new Impl) {
    xmlInitParser();
    xmlSAXVersion(&impl_->sax, 2);
    impl_->sax.startElementNs = on_start;
    impl_->sax.endElementNs = on_end;
    impl_->sax.characters = on_text;
    impl_->sax.ignorableWhitespace = on_text;
}

FastCount::~FastCount() {
    impl_->release();
    delete impl_;
}

void FastCount::begin() {
    impl_->release();
    elements = characters = bytes = 0;
    impl_->failed = false;
    // No user data: the default handlers take the parser context; ours find this object in it.
    impl_->ctxt = xmlCreatePushParserCtxt(&impl_->sax, nullptr, nullptr, 0, nullptr);
    if (!impl_->ctxt) {
        impl_->failed = true;
        return;
    }
    impl_->ctxt->_private = this;
    xmlCtxtUseOptions(impl_->ctxt, XML_PARSE_NONET);
}

std::size_t FastCount::write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<FastCount*>(user);
    self->bytes += size * n;
    Impl& d = *self->impl_;
    if (d.ctxt && !d.failed && xmlParseChunk(d.ctxt, data, static_cast<int>(size * n), 0) != 0)
        d.failed = true;
    // The full size is returned even after a parse error, since libcurl aborts a transfer on a
    // short count; finish() reports the failure.
    return size * n;
}

bool FastCount::finish() {
    // A failed parser is kept here; the next begin() or the destructor releases it.
    if (!impl_->ctxt || impl_->failed) return false;
    const bool ok = xmlParseChunk(impl_->ctxt, nullptr, 0, 1) == 0 && impl_->ctxt->wellFormed;
    impl_->release();
    return ok;
}

bool FastCount::parse(std::string_view text, std::size_t piece) {
    begin();
    while (!text.empty()) {
        const std::size_t k = std::min(piece, text.size());
        feed(text.substr(0, k));
        text.remove_prefix(k);
    }
    return finish();
}

}  // namespace bench
