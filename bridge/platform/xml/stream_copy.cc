// StreamCopy: the bytes Document::save writes for a document's tree, written
// from the stream's events instead. The serialisation's rules, event by event:
// an element's start tag stays open until the next event says whether it has
// children ("<A>" then content, or "<A/>"); each node at the top level ends
// with CR LF; text and attribute values are escaped by the serialisation's
// own routine (append_escaped), markup data goes as it is. The declaration
// goes first and names the file's encoding, as in Document::save.
#include <memory>
#include <vector>

#include "automation/error.h"
#include "encoding.h"
#include "file.h"
#include "impl.h"
#include "xml/stream.h"

namespace xml {

struct StreamCopy::State {
    std::u16string path;
    std::unique_ptr<ReplacingFile> file;
    std::unique_ptr<EncodingSink> encoded;  // writes into *file
    bool failed = false;
    std::string buffer;               // serialised UTF-8 not yet handed to `encoded`
    std::vector<std::string> open;    // the names of the open elements
    bool tag_open = false;            // "<name ..." written, its ">" or "/>" not yet

    static constexpr std::size_t kBuffer = std::size_t{1} << 20;

    bool writing() const { return encoded != nullptr; }

    // Gives the copy up: its temporary file goes, the target stays as it was.
    void give_up() {
        failed = true;
        encoded.reset();
        file.reset();
        buffer.clear();
        buffer.shrink_to_fit();
        open.clear();
    }

    // Runs one step of the copy; a failure of the file gives the copy up.
    template <class F>
    void step(F&& f) {
        if (!writing()) return;
        try {
            f();
        } catch (const automation::Error&) {
            give_up();
        }
    }

    void flush_if_full() {
        if (buffer.size() < kBuffer) return;
        encoded->write(buffer.data(), buffer.size());
        buffer.clear();
    }

    // A node begins inside the element whose start tag is still open.
    void child() {
        if (tag_open) buffer += '>';
        tag_open = false;
    }
    void end_of_top_level_node() {
        if (open.empty()) buffer += "\r\n";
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
        if (d.present) {
            s.buffer += declaration_text(d, true);
            s.buffer += "\r\n";
        }
    } catch (const automation::Error&) {
        s.give_up();
    }
}

void StreamCopy::start_element(std::string_view name, std::span<const Attribute> attributes,
                               bool) {
    State& s = *state_;
    s.step([&] {
        s.child();
        s.buffer += '<';
        s.buffer += name;
        for (const Attribute& a : attributes) {
            s.buffer += ' ';
            s.buffer += a.name;
            s.buffer += "=\"";
            append_escaped(s.buffer, a.value, Escaping::attribute);
            s.buffer += '"';
        }
        s.tag_open = true;
        s.open.emplace_back(name);
        s.flush_if_full();
    });
}

void StreamCopy::end_element(bool) {
    State& s = *state_;
    s.step([&] {
        if (s.tag_open) {
            s.buffer += "/>";
            s.tag_open = false;
        } else {
            s.buffer += "</";
            s.buffer += s.open.back();
            s.buffer += '>';
        }
        s.open.pop_back();
        s.end_of_top_level_node();
        s.flush_if_full();
    });
}

void StreamCopy::text(std::string_view data, bool) {
    State& s = *state_;
    s.step([&] {
        s.child();
        append_escaped(s.buffer, data, Escaping::text);
        s.flush_if_full();
    });
}

void StreamCopy::cdata(std::string_view data, bool) {
    State& s = *state_;
    s.step([&] {
        s.child();
        s.buffer += "<![CDATA[";
        s.buffer += data;
        s.buffer += "]]>";
        s.flush_if_full();
    });
}

void StreamCopy::comment(std::string_view data, bool) {
    State& s = *state_;
    s.step([&] {
        s.child();
        s.buffer += "<!--";
        s.buffer += data;
        s.buffer += "-->";
        s.end_of_top_level_node();
        s.flush_if_full();
    });
}

void StreamCopy::processing_instruction(std::string_view target, std::string_view data, bool) {
    State& s = *state_;
    s.step([&] {
        s.child();
        s.buffer += "<?";
        s.buffer += target;
        if (!data.empty()) {
            s.buffer += ' ';
            s.buffer += data;
        }
        s.buffer += "?>";
        s.end_of_top_level_node();
        s.flush_if_full();
    });
}

void StreamCopy::finish(bool parsed) {
    State& s = *state_;
    if (parsed) {
        s.step([&] {
            s.encoded->write(s.buffer.data(), s.buffer.size());
            s.buffer.clear();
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
