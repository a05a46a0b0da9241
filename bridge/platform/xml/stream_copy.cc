// StreamCopy: the bytes Document::save writes for a document's tree, written
// from the stream's events instead, through the same Serialiser. The
// declaration opens the file and names its encoding, as in Document::save.
#include <memory>

#include "automation/error.h"
#include "encoding.h"
#include "file.h"
#include "impl.h"
#include "xml/stream.h"

namespace xml {

// On lines of its own: written by the thread the copy runs on.
struct alignas(64) StreamCopy::State {
    std::u16string path;
    std::unique_ptr<ReplacingFile> file;
    std::unique_ptr<EncodingSink> encoded;  // writes into *file
    Serialiser text{/*with_encoding=*/true};
    bool failed = false;

    bool writing() const { return encoded != nullptr; }

    // Gives the copy up: its temporary file goes, the target stays as it was.
    void give_up() {
        failed = true;
        text.set_sink(nullptr);
        encoded.reset();
        file.reset();
        text = Serialiser(true);
    }

    // Runs one step of the copy; a failure of the file gives the copy up.
    template <class F>
    void step(F&& f) {
        if (!writing()) return;
        try {
            f(text);
        } catch (const automation::Error&) {
            give_up();
        }
    }
};

StreamCopy::StreamCopy(std::u16string_view path) : state_(std::make_unique<State>()) {
    state_->path = path;
}
StreamCopy::~StreamCopy() {
    if (state_) state_->give_up();
}

bool StreamCopy::failed() const { return state_->failed; }

void StreamCopy::declaration(const Declaration& d) {
    State& s = *state_;
    if (s.failed || s.file) return;
    try {
        s.file = std::make_unique<ReplacingFile>(s.path);
        const FileEncoding encoding =
            d.present && !d.encoding.empty() ? file_encoding(d.encoding) : FileEncoding::utf8;
        s.encoded = std::make_unique<EncodingSink>(*s.file, encoding, d.encoding);
        s.text.set_sink(s.encoded.get());
        s.text.declaration(d);
    } catch (const automation::Error&) {
        s.give_up();
    }
}

void StreamCopy::start_element(std::string_view name, std::span<const Attribute> attributes,
                               bool space_before) {
    state_->step([&](Serialiser& t) { t.start_element(name, attributes, space_before); });
}
void StreamCopy::end_element(bool space_at_end) {
    state_->step([&](Serialiser& t) { t.end_element(space_at_end); });
}
void StreamCopy::text(std::string_view data, bool space_before) {
    state_->step([&](Serialiser& t) { t.text(data, space_before); });
}
void StreamCopy::cdata(std::string_view data, bool space_before) {
    state_->step([&](Serialiser& t) { t.cdata(data, space_before); });
}
void StreamCopy::comment(std::string_view data, bool space_before) {
    state_->step([&](Serialiser& t) { t.comment(data, space_before); });
}
void StreamCopy::processing_instruction(std::string_view target, std::string_view data,
                                        bool space_before) {
    state_->step([&](Serialiser& t) { t.processing_instruction(target, data, space_before); });
}

void StreamCopy::finish(bool parsed) {
    State& s = *state_;
    if (parsed) {
        s.step([&](Serialiser& t) {
            t.finish();
            s.encoded->finish();
            s.encoded.reset();
            s.file->commit();
            s.file.reset();
        });
        return;
    }
    // What saving the empty document of a reply that did not parse writes: nothing.
    const bool failed_before = s.failed;
    s.give_up();
    s.failed = failed_before;
    try {
        ReplacingFile empty(s.path);
        empty.commit();
    } catch (const automation::Error&) {
        s.failed = true;
    }
}

}  // namespace xml
