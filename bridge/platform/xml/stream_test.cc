// A recorded parse replayed must hand over exactly what a StreamParser of the
// same text hands over, wherever the text is cut into pieces and wherever the
// recording is cut into batches (a run of character data, a CDATA section, an
// element and its attributes may each straddle a batch).
#include "xml/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every event as a line of text.
class Log final : public xml::ContentHandler {
  public:
    // One line per call, so two logs are equal only when the number of calls, their order and the
    // way character data is split between them agree as well as the content.
    std::string events;

    void declaration(const xml::Declaration& d) override {
        // The bars keep the three fields apart: a version with no encoding reads "1.0||", which no
        // other split of the same characters gives.
        line("decl", d.present ? "1" : "0", d.version + "|" + d.encoding + "|" + d.standalone);
    }
    void start_element(std::string_view name, std::span<const Attribute> attributes,
                       bool space_before) override {
        // Attributes go in the order they arrive, with references already resolved by the parser,
        // so an element a with x of 1 logs as "start -[a x=1]".
        std::string all(name);
        for (const Attribute& a : attributes)
            (all += " ").append(a.name) += "=" + std::string(a.value);
        line("start", space_before ? "s" : "-", all);
    }
    void end_element(bool space_at_end) override { line("end", space_at_end ? "s" : "-", ""); }
    void text(std::string_view data, bool space_before) override {
        line("text", space_before ? "s" : "-", data);
    }
    void cdata(std::string_view data, bool space_before) override {
        line("cdata", space_before ? "s" : "-", data);
    }
    void comment(std::string_view data, bool space_before) override {
        line("comment", space_before ? "s" : "-", data);
    }
    void processing_instruction(std::string_view target, std::string_view data,
                                bool space_before) override {
        line("pi", space_before ? "s" : "-", std::string(target) + "|" + std::string(data));
    }

  private:
    // Data is appended raw between the brackets, line feeds included. The log is meant for
    // comparing whole, not for splitting back into lines.
    void line(const char* what, std::string_view flag, std::string_view data) {
        ((events += what) += ' ').append(flag) += '[';
        (events.append(data) += "]") += '\n';
    }
};

struct Verdict {
    bool parsed;
    std::string events;
};

// A template because StreamParser and RecordingParser are both driven through feed and finish
// alone. The piece must not be zero, or the loop would never advance.
template <class Parser>
bool feed_in_pieces(Parser& p, std::string_view doc, std::size_t piece) {
    bool ok = true;
    // Ten bytes in pieces of three go as 3, 3, 3 and 1, since substr stops at the end. The first
    // refusal ends the feeding.
    for (std::size_t at = 0; ok && at < doc.size(); at += piece) ok = p.feed(doc.substr(at, piece));
    // finish stands first so that it runs even after a refused feed. For an empty document nothing
    // is fed and finish alone gives the verdict.
    return p.finish() && ok;
}

Verdict streamed(std::string_view doc, std::size_t piece) {
    Log log;
    xml::StreamParser parser(log);
    const bool parsed = feed_in_pieces(parser, doc, piece);
    // Events logged before a refusal are dropped, so that every refused text gives the same
    // verdict however far its parse went.
    return {parsed, parsed ? log.events : ""};
}

// Replays each batch as the sink takes it, as a consumer would.
class ReplayingSink final : public xml::BatchSink {
  public:
    explicit ReplayingSink(xml::Replayer& r) : replayer_(r) {}
    // Replaying comes before clearing, and the same batch goes back emptied, so a whole parse runs
    // on the one batch that recorded() supplies.
    xml::EventBatch& next(xml::EventBatch& full) override {
        ++batches;
        replayer_.replay(full);
        full.clear();
        return full;
    }
    // Counts the batches handed on as full. The last one, which recorded() replays itself, is not
    // among them.
    int batches = 0;

  private:
    xml::Replayer& replayer_;
};

Verdict recorded(std::string_view doc, std::size_t piece, std::size_t batch_bytes,
                 int* batches = nullptr) {
    // Each object holds or uses a reference to one declared above it, so this order also keeps
    // them alive until the parser is gone.
    Log log;
    xml::Replayer replayer(log);
    ReplayingSink sink(replayer);
    xml::EventBatch first;
    xml::RecordingParser parser(sink, first, batch_bytes);
    const bool parsed = feed_in_pieces(parser, doc, piece);
    if (batches) *batches = sink.batches;
    if (!parsed) return {false, ""};
    // What was recorded since the last hand-over never reached the sink. It has to be replayed
    // here, before the replayer is finished, or the log would lack its end.
    replayer.replay(parser.current());
    replayer.finish();
    return {true, log.events};
}

TEST(XmlRecording, ReplayHandsOverWhatTheStreamDoesWhereverItIsCut) {
    const std::string long_text(5000, 'x');
    const char* const documents[] = {
        "<r/>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<r>a</r>",
        "<?xml version='1.0'?><!-- before --><?pi data?>\n<r>\n  <a>1</a>\n  <b> two </b>\n</r>\n"
        "<!-- after -->",
        "<r><a x=\"1\" y='&amp;&lt;' z=\"&#x20AC;\">v</a>  <b/>\t<c>t &amp; u &#233; w</c></r>",
        "<r>one<![CDATA[ <two> ]]>three<![CDATA[]]>  <![CDATA[   ]]></r>",
        "<!DOCTYPE r [<!ENTITY e \"ex &#233; panded\"><!ATTLIST r d CDATA 'def'>]>"
        "<r a=\"&e;\">&e;&e;<s>&e;</s></r>",
        "<r>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 <a>  </a><?t?><!---->"
        "</r>",
    };
    std::vector<std::string> docs(std::begin(documents), std::end(documents));
    docs.push_back("<r><a>" + long_text + "</a><b>" + long_text + "&amp;" + long_text + "</b></r>");
    docs.push_back("<r><![CDATA[" + long_text + "]]></r>");
    // Many short runs, each in pieces: the writer's staging of a few
    // kilobytes ends at every place in them.
    std::string many = "<r>";
    // The number appears in both the attribute and the text, so the elements grow from 22 to 28
    // bytes and the cuts fall at shifting places within them.
    for (int i = 0; i < 3000; ++i)
        many += "<a n='" + std::to_string(i) + "'>x&amp;" + std::to_string(i) + "y</a> ";
    docs.push_back(many + "</r>");
    for (const std::string& doc : docs) {
        // Pieces of one byte cut inside references, multi-byte characters and the CR LF pair.
        // 16384 takes the short documents whole but cuts the last one, of about 82 thousand bytes,
        // into five.
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{16384}, doc.size()}) {
            const Verdict want = streamed(doc, piece);
            // Needed before comparing: two refused parses would both have empty events and pass as
            // equal.
            ASSERT_TRUE(want.parsed) << doc.substr(0, 80);
            for (std::size_t batch :
                 {std::size_t{1}, std::size_t{9}, std::size_t{100}, std::size_t{256} << 10}) {
                const Verdict got = recorded(doc, piece, batch);
                EXPECT_TRUE(got.parsed);
                EXPECT_EQ(got.events, want.events)
                    << doc.substr(0, 80) << "\npiece " << piece << ", batch " << batch;
            }
        }
    }
}

TEST(XmlRecording, IllFormedTextsAreRefusedAsTheStreamRefusesThem) {
    const char* const documents[] = {
        "", "<r>", "<r></s>", "<r>&undeclared;</r>", "<r a='1' a='2'/>", "<a/><b/>", "text",
    };
    for (const char* doc : documents) {
        // Every text here is shorter than 64 bytes, so the second size feeds it in one go.
        for (std::size_t piece : {std::size_t{1}, std::size_t{64}}) {
            EXPECT_FALSE(streamed(doc, piece).parsed) << doc;
            EXPECT_FALSE(recorded(doc, piece, 8).parsed) << doc;
        }
    }
}

// Batches are handed on once full, so a long document takes many and each
// stays near its size (one long event aside).
TEST(XmlRecording, BatchesAreHandedOnAtTheirSize) {
    std::string doc = "<r>";
    for (int i = 0; i < 5000; ++i) doc += "<a>" + std::to_string(i) + "</a>";
    doc += "</r>";
    int batches = 0;
    ASSERT_TRUE(recorded(doc, 4096, 1024, &batches).parsed);
    // The document has 53897 bytes, about 53 times the batch size. Fewer batches would mean that
    // they grow well past 1024 bytes, and 200 or more that they are handed on far from full.
    EXPECT_GT(batches, 50);
    EXPECT_LT(batches, 200);
}

}  // namespace
