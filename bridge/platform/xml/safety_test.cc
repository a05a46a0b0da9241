// What a parse of outside input must never do: take time that grows faster
// than the reply, or write into the host (its stdout and stderr, libxml2's
// handlers that the host set for itself).
#include <gtest/gtest.h>
#include <libxml/globals.h>
#include <libxml/xmlerror.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "automation/text.h"
#include "parser_safety.h"
#include "xml/document.h"
#include "xml/stream.h"

namespace {

using automation::from_utf8;

// An element with `n` attributes written as `prefix` + index.
std::string element_with(std::size_t n, const std::string& prefix) {
    std::string s = "<r";
    for (std::size_t i = 0; i < n; ++i) s += " " + prefix + std::to_string(i) + "=\"v\"";
    return s + "/>";
}

// An element with `pairs` attributes and as many namespace declarations.
std::string mixed(std::size_t pairs) {
    std::string s = "<r";
    for (std::size_t i = 0; i < pairs; ++i)
        s += " a" + std::to_string(i) + "='1' xmlns:p" + std::to_string(i) + "='u'";
    return s + "/>";
}

// As UTF-16LE bytes with a byte-order mark.
std::string utf16le(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// A handler that keeps nothing: a StreamParser's verdict alone.
class Discard final : public xml::ContentHandler {
  public:
    void declaration(const xml::Declaration&) override {}
    void start_element(std::string_view, std::span<const Attribute>, bool) override {}
    void end_element(bool) override {}
    void text(std::string_view, bool) override {}
    void cdata(std::string_view, bool) override {}
    void comment(std::string_view, bool) override {}
    void processing_instruction(std::string_view, std::string_view, bool) override {}
};

// Whether `utf8` parses as a stream fed in pieces of `piece` bytes (0: whole).
bool streams(std::string_view utf8, std::size_t piece = 0) {
    Discard discard;
    xml::StreamParser parser(discard);
    bool ok = true;
    for (std::size_t i = 0; ok && i < utf8.size(); i += piece ? piece : utf8.size())
        ok = parser.feed(utf8.substr(i, piece ? piece : utf8.size()));
    return parser.finish() && ok;
}

// ---- The bound on attributes ------------------------------------------------------

// One element may carry kMaxAttributes attributes (namespace declarations
// count among them), not one more: bytes, UTF-16 bytes and text alike.
TEST(XmlAttributeBound, ElementBeyondTheBoundDoesNotParse) {
    const std::size_t max = xml::kMaxAttributes;
    struct Case {
        const char* name;
        std::string document;
        bool parses;
    };
    const Case cases[] = {
        {"attributes at the bound", element_with(max, "a"), true},
        {"one attribute more", element_with(max + 1, "a"), false},
        {"namespace declarations at the bound", element_with(max, "xmlns:p"), true},
        {"one declaration more", element_with(max + 1, "xmlns:p"), false},
        {"attributes and declarations together, one more", mixed(max / 2 + 1), false},
        {"the bound on each of many elements",
         "<o>" + element_with(max, "a") + element_with(max, "a") + element_with(max, "b") + "</o>",
         true},
        {"one attribute more on an element that comes later",
         "<o>" + element_with(max, "a") + "text " + element_with(max + 1, "b") +
             std::string(200, ' ') + "</o>",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        xml::Document bytes, wide, text;
        EXPECT_EQ(bytes.load_xml_utf8(c.document), c.parses);
        EXPECT_EQ(wide.load_xml_utf8(utf16le(c.document)), c.parses);
        EXPECT_EQ(text.load_xml(from_utf8(c.document)), c.parses);
        if (c.parses) {
            EXPECT_FALSE(bytes.document_element().is_null());
        }
        // The streamed parse has the same bound, however its text is cut.
        for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(streams(c.document, piece), c.parses) << "streamed";
        }
    }
}

// Only attributes count: an equals sign in text, values, comments, CDATA,
// processing instructions and the document type, many times over, does not.
TEST(XmlAttributeBound, EqualsSignsOutsideStartTagsDoNotCount) {
    const std::string many(3 * xml::kMaxAttributes, '=');
    const std::string with_gt = "=>" + many + "'\"";
    const std::string cases[] = {
        "<r>" + many + "</r>",
        "<r a=\"" + with_gt.substr(0, with_gt.size() - 1) + "\"/>",
        "<r a='" + many + ">\"'/>",
        "<r><!-- " + with_gt + " --></r>",
        "<r><![CDATA[" + with_gt + "]]></r>",
        "<r><?pi " + with_gt + "?></r>",
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"" + many + ">\"><!-- " + with_gt +
            " --><?pi =>" + many + "?><!ATTLIST r a CDATA '" + many + "'>]><r>&e;</r>",
        "<r></r ><!--" + many + "-->",
        // The same in elements that come later, after a run of text.
        "<o>" + std::string(100, ' ') + "<r a=\"" + with_gt.substr(0, with_gt.size() - 1) +
            "\"/></o>",
        "<o>" + std::string(100, ' ') + "<r a='" + many + ">\"'/><r b='=' c=\"=\"/></o>",
    };
    for (const auto& document : cases) {
        SCOPED_TRACE(document.substr(0, 40));
        xml::Document doc;
        EXPECT_TRUE(doc.load_xml_utf8(document));
        for (std::size_t piece : {std::size_t{0}, std::size_t{5}, std::size_t{100}})
            EXPECT_TRUE(streams(document, piece)) << "streamed in pieces of " << piece;
    }
}

// The count follows a start tag however the bytes are split.
TEST(XmlAttributeBound, CountsAcrossPiecesOfAnySize) {
    const std::string over = utf16le(element_with(xml::kMaxAttributes + 1, "a"));
    const std::string at = utf16le("<!-- = = -->" + element_with(xml::kMaxAttributes, "a"));
    for (std::size_t piece : {1u, 2u, 3u, 7u, 4096u}) {
        SCOPED_TRACE(piece);
        xml::AttributeBound over_bound, at_bound;
        bool over_ok = true, at_ok = true;
        for (std::size_t i = 0; i < over.size(); i += piece)
            over_ok = over_bound.feed(std::string_view(over).substr(i, piece)) && over_ok;
        for (std::size_t i = 0; i < at.size(); i += piece)
            at_ok = at_bound.feed(std::string_view(at).substr(i, piece)) && at_ok;
        EXPECT_FALSE(over_ok);
        EXPECT_TRUE(at_ok);
    }
}

// The document type may declare kMaxAttributeDeclarations attributes in all
// (in one ATTLIST or many, for one element or several), not one more.
TEST(XmlAttributeBound, DocumentTypeBeyondTheDeclarationBoundDoesNotParse) {
    const auto doctype = [](std::size_t n, bool one_list, const std::string& prefix) {
        std::string s = "<!DOCTYPE r [";
        if (one_list) s += "<!ATTLIST r";
        for (std::size_t i = 0; i < n; ++i) {
            const std::string def = " " + prefix + std::to_string(i) + " CDATA 'v'";
            s += one_list ? def : "<!ATTLIST e" + std::to_string(i % 7) + def + ">";
        }
        return s + (one_list ? ">" : "") + "]><r/>";
    };
    const std::size_t max = xml::kMaxAttributeDeclarations;
    for (const bool one_list : {true, false}) {
        for (const char* prefix : {"a", "xmlns:p"}) {
            SCOPED_TRACE(std::string(one_list ? "one ATTLIST of " : "many ATTLISTs of ") + prefix);
            xml::Document at, over;
            EXPECT_TRUE(at.load_xml_utf8(doctype(max, one_list, prefix)));
            EXPECT_FALSE(over.load_xml_utf8(doctype(max + 1, one_list, prefix)));
            EXPECT_TRUE(streams(doctype(max, one_list, prefix), 64)) << "streamed";
            EXPECT_FALSE(streams(doctype(max + 1, one_list, prefix), 64)) << "streamed";
        }
    }
}

// ---- Nothing into the host ---------------------------------------------------------

// Replies that make libxml2 complain: every one of them, parsed as bytes and
// as text, must not show.
std::vector<std::string> complaining_documents() {
    std::vector<std::string> docs = {
        // UCS-4 (by its first bytes) holding a code point beyond U+10FFFF.
        std::string("\0\0\0<\0\0\0a\0\0\0>\0\x11\0\0\0\0\0<\0\0\0/\0\0\0a\0\0\0>", 32),
        std::string("<\0\0\0a\0\0\0>\0\0\0\0\0\x11\0", 16),
        // Declarations that a validating reader warns about.
        "<!DOCTYPE a [<!ATTLIST a x CDATA \"1\"><!ATTLIST a x CDATA \"2\">]><a/>",
        "<!DOCTYPE a [<!ATTLIST a x CDATA \"1\" x CDATA \"2\">]><a/>",
        "<!DOCTYPE a [<!ELEMENT a EMPTY><!ELEMENT a ANY><!ENTITY e \"1\"><!ENTITY e \"2\">]><a/>",
        "<!DOCTYPE a [<!ATTLIST a i ID #IMPLIED j ID #IMPLIED>]><a/>",
        // Encodings the bytes do not hold.
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xFF\xFE</a>",
        "<a>\xC3\x28 \xF8\x88\x80\x80\x80</a>",
        std::string("\xFE\xFF\0<\0a\0>\xD8\0\0<\0/\0a\0>", 18),
        // Not well-formed in many ways, warnings of the parser among them.
        "<?xml version=\"2.0\"?><a/>",
        "<a xmlns:p=\"relative\"><p:b/></a>",
        "<!DOCTYPE a SYSTEM \"nowhere.dtd\"><a>&e;</a>",
        "<!DOCTYPE a [<!ENTITY e SYSTEM \"e.txt\">]><a x=\"&e;\"/>",
        "<a>&#0;</a>",
        "<a",
        element_with(xml::kMaxAttributes + 1, "a"),
    };
    // The seeds of the XML fuzz target.
    for (const auto& entry : std::filesystem::directory_iterator(ORLIVEX_FUZZ_CORPUS "/xml")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        docs.push_back(bytes.str());
    }
    return docs;
}

int generic_calls = 0;
int structured_calls = 0;
void host_generic(void*, const char*, ...) { ++generic_calls; }
void host_structured(void*, xmlErrorPtr) { ++structured_calls; }

// Points fd 1 and fd 2 at a file while it lives; bytes() is what they received.
class CapturedOutput {
  public:
    CapturedOutput() {
        std::fflush(stdout);
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_out_ = ::dup(1);
        saved_err_ = ::dup(2);
        ::dup2(::fileno(file_), 1);
        ::dup2(::fileno(file_), 2);
    }
    ~CapturedOutput() {
        restore();
        std::fclose(file_);
    }
    void restore() {
        if (saved_out_ < 0) return;
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved_out_, 1);
        ::dup2(saved_err_, 2);
        ::close(saved_out_);
        ::close(saved_err_);
        saved_out_ = saved_err_ = -1;
    }
    long bytes() const { return static_cast<long>(::lseek(::fileno(file_), 0, SEEK_END)); }

  private:
    std::FILE* file_;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

// The download's diagnostic copy: a StreamParser made on one thread, fed and
// finished on a thread of its own into a StreamCopy, and ended on the first.
// A thread that libxml2 has not met before starts with its default handlers,
// which write to stderr; it may also be a host's thread with handlers of its own.
void copy_on_a_thread_of_its_own(const std::string& text, const std::string& file,
                                 bool host_handlers, int& calls_on_thread, bool& restored) {
    xml::StreamCopy copy(automation::from_utf8(file));
    auto parser = std::make_unique<xml::StreamParser>(copy);
    std::thread([&] {
        int context = 0;
        if (host_handlers) {
            xmlSetGenericErrorFunc(&context, host_generic);
            xmlSetStructuredErrorFunc(&context, host_structured);
        }
        const xmlGenericErrorFunc generic_before = xmlGenericError;
        const xmlStructuredErrorFunc structured_before = xmlStructuredError;
        const int before = generic_calls + structured_calls;
        bool ok = true;
        for (std::size_t i = 0; ok && i < text.size(); i += 5)
            ok = parser->feed(std::string_view(text).substr(i, 5));
        ok = parser->finish() && ok;
        copy.finish(ok);
        calls_on_thread += generic_calls + structured_calls - before;
        restored = restored && xmlGenericError == generic_before &&
                   xmlStructuredError == structured_before &&
                   (!host_handlers ||
                    (xmlGenericErrorContext == &context && xmlStructuredErrorContext == &context));
        if (host_handlers) {
            xmlSetGenericErrorFunc(nullptr, nullptr);
            xmlSetStructuredErrorFunc(nullptr, nullptr);
        }
    }).join();
    parser.reset();
}

// With the default handlers (which write to stderr) and with handlers a host
// set for itself: no byte on fd 1 or fd 2, no call of the host's handlers, and
// the host's handlers still in place after; for the tree's parse, the stream's
// (in pieces, on the calling thread) and the diagnostic copy's (on a thread of
// its own).
TEST(XmlNothingIntoTheHost, NoParseWritesOrCallsTheHostsHandlers) {
    const std::vector<std::string> docs = complaining_documents();
    ASSERT_GT(docs.size(), 20u);
    for (const bool host_handlers : {false, true}) {
        SCOPED_TRACE(host_handlers ? "handlers set by the host" : "libxml2's default handlers");
        int context = 0;
        if (host_handlers) {
            xmlSetGenericErrorFunc(&context, host_generic);
            xmlSetStructuredErrorFunc(&context, host_structured);
        }
        const xmlGenericErrorFunc generic_before = xmlGenericError;
        const xmlStructuredErrorFunc structured_before = xmlStructuredError;
        generic_calls = structured_calls = 0;
        long written = 0;
        {
            CapturedOutput captured;
            for (const std::string& d : docs) {
                xml::Document doc;
                (void)doc.load_xml_utf8(d);
                (void)doc.load_xml(from_utf8(d));
                // Streamed, as the download streams a reply: its bytes as they
                // stand and as decoded text, whole and in pieces.
                const std::string decoded = automation::to_utf8(from_utf8(d));
                for (const std::size_t piece : {std::size_t{0}, std::size_t{3}}) {
                    (void)streams(d, piece);
                    (void)streams(decoded, piece);
                }
            }
            captured.restore();
            written = captured.bytes();
        }
        EXPECT_EQ(written, 0) << "bytes written to fd 1 or fd 2";
        EXPECT_EQ(generic_calls, 0);
        EXPECT_EQ(structured_calls, 0);
        // The diagnostic copy's parser, on a thread of its own.
        const std::string file =
            ::testing::TempDir() + "safety_test_copy." + std::to_string(::getpid()) + ".xml";
        int calls_on_thread = 0;
        bool restored = true;
        {
            CapturedOutput captured;
            for (const std::string& d : docs)
                copy_on_a_thread_of_its_own(automation::to_utf8(from_utf8(d)), file, host_handlers,
                                            calls_on_thread, restored);
            captured.restore();
            written = captured.bytes();
        }
        std::filesystem::remove(file);
        EXPECT_EQ(written, 0) << "bytes written to fd 1 or fd 2 by the copy's thread";
        EXPECT_EQ(calls_on_thread, 0) << "host handlers called on the copy's thread";
        EXPECT_TRUE(restored) << "the copy's thread's handlers were not put back";
        EXPECT_EQ(generic_calls, 0);
        EXPECT_EQ(structured_calls, 0);
        EXPECT_EQ(xmlGenericError, generic_before);
        EXPECT_EQ(xmlStructuredError, structured_before);
        if (host_handlers) {
            EXPECT_EQ(xmlGenericErrorContext, &context);
            EXPECT_EQ(xmlStructuredErrorContext, &context);
            xmlSetGenericErrorFunc(nullptr, nullptr);
            xmlSetStructuredErrorFunc(nullptr, nullptr);
        }
    }
}

}  // namespace
