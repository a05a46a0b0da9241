// The streamed download against the tree's, which stays the oracle: for every
// reply of the conversion table, a set of hostile replies, the fuzz corpus and
// random documents, each in several charsets, both paths give the same flag,
// the same recordset (columns with their types, every value, the order), the
// same diagnostic file byte for byte, and the same error. A difference is a
// bug in one of them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "automation/error.h"
#include "automation/text.h"
#include "conversion_cases.h"
#include "download/download.h"
#include "hostile_cases.h"
#include "reply_stream.h"
#include "test_http_server.h"
#include "xml/document.h"

namespace {

namespace fs = std::filesystem;
using automation::Bstr;
using automation::ComPtr;
using automation::Variant;
using http::testing::Reply;
using http::testing::TestHttpServer;
using recordset::_Recordset;

// ---- What a caller can observe ------------------------------------------------

struct Recordset {
    std::vector<std::string> columns;  // name, type, size, attributes
    // An absent value stands for Null, so a Null field and a field holding an empty string compare
    // as different.
    std::vector<std::vector<std::optional<std::string>>> rows;
    std::string state;  // open, position, references
    bool operator==(const Recordset&) const = default;
};

// A value that is not a string is shown by its type number, not converted to text, so a path that
// stores a number where the other stores its digits is caught as a difference.
std::string text_of(const Variant& v) {
    return v.vt() == VT_BSTR ? automation::to_utf8(automation::bstr_view(v.get().bstrVal))
                             : "<vt " + std::to_string(v.vt()) + ">";
}

// Reads everything through the recordset's interfaces. The state comes first, because the walk
// over the rows below moves the current record and would change the position that is being
// compared.
Recordset read(_Recordset* rs) {
    Recordset out;
    std::ostringstream state;
    // The starting -1 stays in the state text if a getter writes nothing, so such a call does not
    // pass for a closed or empty recordset.
    LONG open = -1, count = -1;
    VARIANT_BOOL bof = 0, eof = 0;
    rs->get_State(&open);
    rs->get_RecordCount(&count);
    rs->get_BOF(&bof);
    rs->get_EOF(&eof);
    // AddRef returns the count with its own reference included, hence the 1 taken off below: a
    // recordset held only by the caller gives 2 here and is recorded as 1. It is measured before
    // Fields is fetched, so that nothing obtained in this function can add to the count.
    const ULONG refs = rs->AddRef();
    rs->Release();
    state << "state " << open << " count " << count << " bof " << bof << " eof " << eof
          << " references " << refs - 1;
    out.state = state.str();
    ComPtr<recordset::Fields> fields;
    rs->get_Fields(fields.put());
    LONG columns = 0;
    fields->get_Count(&columns);
    // Each Field is fetched once and serves all rows, since its value is that of the current
    // record at the time of the call.
    std::vector<ComPtr<recordset::Field>> field(static_cast<std::size_t>(columns));
    for (LONG i = 0; i < columns; ++i) {
        Variant index = Variant::from_i4(i);
        fields->get_Item(index.get(), field[static_cast<std::size_t>(i)].put());
        Bstr name;
        LONG type = 0, size = 0, attributes = 0;
        field[static_cast<std::size_t>(i)]->get_Name(name.put());
        field[static_cast<std::size_t>(i)]->get_Type(&type);
        field[static_cast<std::size_t>(i)]->get_DefinedSize(&size);
        field[static_cast<std::size_t>(i)]->get_Attributes(&attributes);
        out.columns.push_back(automation::to_utf8(name.view()) + " " + std::to_string(type) + " " +
                              std::to_string(size) + " " + std::to_string(attributes));
    }
    // The walk starts where the path left the recordset, with no MoveFirst: a path that leaves it
    // on a later record gives fewer rows and so differs. Starting from the end flag read above
    // keeps MoveNext from being called on an empty recordset.
    for (VARIANT_BOOL at_end = eof; at_end == VARIANT_FALSE; rs->get_EOF(&at_end)) {
        auto& row = out.rows.emplace_back();
        for (auto& f : field) {
            Variant v;
            f->get_Value(v.put());
            row.push_back(v.vt() == VT_NULL ? std::nullopt : std::optional(text_of(v)));
        }
        rs->MoveNext();
    }
    return out;
}

// The defaulted comparison covers every member, so a member added here is compared between the
// paths at once. After a run that threw, the recordset is absent and the error is filled in, while
// flag and file are still recorded.
struct Observed {
    std::string error;  // the HRESULT and description, or what else was thrown
    VARIANT_BOOL flag = 0;
    std::optional<Recordset> recordset;
    std::optional<std::string> file;  // the diagnostic file's bytes, if there is one
    bool operator==(const Observed&) const = default;
};

// Lets the test library print both sides of a failed comparison.
std::ostream& operator<<(std::ostream& os, const Observed& o) {
    os << "error [" << o.error << "] flag " << o.flag;
    if (o.recordset) {
        os << " recordset (" << o.recordset->state << ") columns";
        for (const auto& c : o.recordset->columns) os << " [" << c << "]";
        os << " rows " << o.recordset->rows.size() << ":";
        // Only the first six rows, and below only the first 300 bytes of the file, are printed.
        // The comparison itself uses them all, so two outcomes can print alike and still differ
        // further on.
        for (std::size_t i = 0; i < o.recordset->rows.size() && i < 6; ++i) {
            os << "\n   ";
            for (const auto& v : o.recordset->rows[i]) os << " " << (v ? "'" + *v + "'" : "Null");
        }
    } else {
        os << " no recordset";
    }
    if (o.file) {
        os << "\n  file " << o.file->size() << " bytes: " << o.file->substr(0, 300);
    } else {
        os << "\n  no file";
    }
    return os;
}

// A missing file gives nullopt and an empty one an empty string. The tests rely on the
// distinction: an unparsed reply is expected to leave a file of no bytes. Binary mode keeps the
// bytes as written.
std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- Both paths against one loopback server ------------------------------------

struct Served {
    // The defaults serve the body unchunked, uncut and without a charset, so a bare {body} is the
    // plainest reply. Chunk 0 means not chunked, and an empty cut means the connection stays open
    // for the whole body.
    Served(std::string b, std::string type = "text/xml", std::size_t c = 0,
           std::optional<std::size_t> cut = std::nullopt)
        : body(std::move(b)), content_type(std::move(type)), chunk(c), cut_after(cut) {}
    std::string body;
    std::string content_type;
    std::size_t chunk;                     // > 0: sent chunked, in pieces of this size
    std::optional<std::size_t> cut_after;  // the connection closes after this many body bytes
};

// Holds one server, one session and one temporary drive for all the runs of a test. The runs
// follow one another on these, so observe() has to reset whatever an earlier run could have left
// behind.
class Differential : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/differential_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        temp_ = pattern;
        // The directory is only named here, not made: making it is left to the download, and one
        // test puts a plain file in its place to see that fail.
        drive_ = temp_ / "drive_c";
        // The variable belongs to the whole process, so it is set before any download runs and
        // removed again in TearDown.
        ASSERT_EQ(setenv("ORLIVEX_DRIVE_C", drive_.c_str(), 1), 0);
        session_.serverurl = automation::from_utf8(server_.url("/"));
        session_.strmerchant = u"M1";
        session_.strCompany = u"C1";
    }
    void TearDown() override {
        unsetenv("ORLIVEX_DRIVE_C");
        // With an error code the removal does not throw, so a failed clean-up cannot turn into a
        // test failure.
        std::error_code ec;
        fs::remove_all(temp_, ec);
    }

    // Runs one download and records what it leaves. The old copy is removed, the reply queued and
    // the session reset before the run; flag and file are read after the try block, so they are
    // recorded for a run that threw as well.
    Observed observe(const download::Kind& kind, download::Path path, const Served& served) {
        std::error_code ec;
        // Without this, a run that writes no file would be credited with the copy of the run
        // before. The error code absorbs the cases where there is no file, or where the drive is
        // itself a plain file.
        fs::remove(drive_ / "xml.xml", ec);
        Reply reply = Reply::ok(served.body, served.content_type);
        reply.chunk_size = served.chunk;
        reply.close_after_body_bytes = served.cut_after;
        server_.enqueue(reply);
        session_.loggedin = VARIANT_TRUE;
        // Both flags are cleared, so a flag found set afterwards was set by this run.
        session_.hasOrder = session_.hasPayment = VARIANT_FALSE;
        Observed o;
        try {
            ComPtr<_Recordset> rs = download::run(kind, session_, {}, path);
            // A null recordset is a valid outcome and stays absent, distinct from a recordset with
            // no rows.
            if (rs) o.recordset = read(rs.get());
        } catch (const automation::Error& e) {
            std::ostringstream s;
            s << "0x" << std::hex << e.hr() << " " << automation::to_utf8(e.description());
            o.error = s.str();
        } catch (const std::exception& e) {
            o.error = std::string("exception ") + e.what();
        }
        // The kind carries a pointer to a session member, so the same line reads whichever flag
        // belongs to the kind being run.
        o.flag = session_.*kind.flag;
        o.file = read_file(drive_ / "xml.xml");
        return o;
    }

    // Both paths, both kinds: they must agree.
    void expect_same(const std::string& name, const Served& served) {
        for (const download::Kind* kind : {&download::kOrders, &download::kPayments}) {
            SCOPED_TRACE(name + (kind == &download::kOrders ? " (orders)" : " (payments)") +
                         " as " + served.content_type + ": " + served.body.substr(0, 200));
            const Observed tree = observe(*kind, download::Path::tree, served);
            const Observed streamed = observe(*kind, download::Path::streamed, served);
            // A non-fatal check, so that payments are still compared after orders have differed.
            EXPECT_EQ(streamed, tree);
            ++compared_;
        }
    }

    // The reply as text/xml, and in the charsets a server may name.
    void expect_same_in_charsets(const std::string& name, const std::string& utf8) {
        // The first four servings send the same UTF-8 bytes under different labels. Under
        // iso-8859-1 a two-byte letter such as C3 A9 reads as two characters, and both paths must
        // misread it alike. The chunk sizes 7, 3 and 5 let a chunk end inside a tag or a
        // character.
        expect_same(name, {utf8});
        expect_same(name, {utf8, "text/xml; charset=utf-8", 7});
        expect_same(name, {utf8, "text/xml; charset=iso-8859-1"});
        expect_same(name, {utf8, "text/xml; charset=windows-1252", 3});
        // Little-endian UTF-16 after its byte order mark: each unit goes out low byte first, so
        // U+00E9 becomes E9 00. A character beyond 16 bits arrives here as two units and is
        // written as two.
        std::string utf16 = "\xFF\xFE";
        for (char16_t u : automation::from_utf8(utf8)) {
            utf16 += static_cast<char>(u & 0xFF);
            utf16 += static_cast<char>(u >> 8);
        }
        // Chunks of five bytes are odd in length, so chunk ends fall in the middle of a two-byte
        // unit.
        expect_same(name, {utf16, "text/xml; charset=utf-16", 5});
        // With no charset in the header, the byte order mark has to tell the encoding.
        expect_same(name, {utf16, "text/xml"});
    }

    TestHttpServer server_;
    exchange::Session session_;
    fs::path temp_;
    fs::path drive_;
    int compared_ = 0;
};

TEST_F(Differential, ConversionTable) {
    // Each case is served in six ways, for two kinds and over two paths, which makes 24 downloads.
    for (const auto& c : download_testing::kConversionCases)
        expect_same_in_charsets(c.name, c.reply);
}

TEST_F(Differential, HostileReplies) {
    // The bytes are sent unchanged under every label, whether or not the label fits them; what
    // counts is that both paths fail or succeed in the same way.
    for (const auto& [name, body] : download_testing::hostile_replies()) {
        expect_same(name, {body});
        expect_same(name, {body, "text/xml; charset=utf-8", 11});
        expect_same(name, {body, "text/xml; charset=iso-8859-1"});
        expect_same(name, {body, "text/xml; charset=utf-16le", 2});
    }
}

// A declaration names the encoding of a reply whose Content-Type names none:
// any encoding libxml2 reads is read from the bytes, streamed or not, and the
// copy is written in it (the field's text as the reply's bytes).
TEST_F(Differential, DeclaredEncodingsAreReadFromTheBytes) {
    struct Case {
        const char* name;
        std::string encoding;
        std::string bytes;     // the field's text in that encoding
        std::string expected;  // as UTF-8
    };
    // The bytes are chosen so that their meaning depends on the encoding: the euro sign is 80 in
    // windows-1252, A4 in ISO-8859-15 and 88 in windows-1251. Reading them under another of these
    // encodings would give a different text.
    const Case cases[] = {
        {"ISO-8859-1", "ISO-8859-1", "Caf\xE9", "Caf\xC3\xA9"},
        {"windows-1252", "windows-1252", "Caf\xE9 \x80\x9C\x93",
         "Caf\xC3\xA9 \xE2\x82\xAC\xC5\x93\xE2\x80\x9C"},
        {"cp1252, lower case", "cp1252", "\x80", "\xE2\x82\xAC"},
        {"ISO-8859-15", "ISO-8859-15", "\xA4\xBD", "\xE2\x82\xAC\xC5\x93"},
        {"windows-1251", "windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2 \x88",
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x82\xAC"},
        {"KOI8-R", "KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4",
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"Shift_JIS", "Shift_JIS", "\x82\xA0", "\xE3\x81\x82"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = "<?xml version=\"1.0\" encoding=\"" + c.encoding +
                                 "\"?><R><ORDER><A>" + c.bytes + "</A></ORDER></R>";
        for (const download::Path path : {download::Path::tree, download::Path::streamed}) {
            SCOPED_TRACE(path == download::Path::tree ? "tree" : "streamed");
            // Zero sends the body whole; five splits the XML declaration itself, so the encoding's
            // name arrives in parts.
            for (const std::size_t chunk : {std::size_t{0}, std::size_t{5}}) {
                const Observed o = observe(download::kOrders, path, {body, "text/xml", chunk});
                // Fatal, because the lines below look into the recordset and its first row.
                ASSERT_TRUE(o.recordset) << o;
                ASSERT_EQ(o.recordset->rows.size(), 1u) << o;
                EXPECT_EQ(o.recordset->rows[0][0], c.expected) << o;
                ASSERT_TRUE(o.file) << o;
                // Looks for the declaration and the field's raw bytes only, which leaves the rest
                // of the copy's layout open.
                EXPECT_NE(o.file->find("encoding=\"" + c.encoding + "\""), std::string::npos) << o;
                EXPECT_NE(o.file->find("<A>" + c.bytes + "</A>"), std::string::npos) << o;
            }
        }
    }
}

// A failure of the transfer, or of the diagnostic file, is the same failure on both paths.
TEST_F(Differential, FailuresOfTheTransferAndOfTheCopy) {
    const std::string reply = "<R><ORDER><A>1</A></ORDER><ORDER><A>2</A></ORDER></R>";
    // Twenty bytes end just after the "</" of the first record's end tag: 3 for <R>, 7 for
    // <ORDER>, 8 for the field, and those 2.
    expect_same("cut after 20 bytes", {reply, "text/xml", 0, 20});
    expect_same("cut in the chunked body", {reply, "text/xml", 4, 9});

    // The drive directory cannot be made: a file stands where it must be.
    fs::create_directories(temp_);
    // The stream is a temporary, closed at the end of the statement, so the file is in place
    // before the next download. It needs the name to be free: opening a directory this way fails
    // without throwing.
    std::ofstream(drive_) << "a file";
    expect_same("no directory for the copy", {reply});
    expect_same("no directory for the copy, unparsed", {"<R>"});
    // The runs under the size limit need to make the directory here, so the obstacle has to go
    // first.
    fs::remove(drive_);

    // A file-size limit below the copy: the copy is given up, no signal ends the process.
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one back without privileges.
    struct rlimit low = before;
    low.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    // The three runs are only recorded while the limit holds, and judged after it is lifted. The
    // limit applies to the whole process, and a fatal assertion in between would return from the
    // test and leave it in force for the tests that follow.
    const Observed tree = observe(download::kOrders, download::Path::tree, {reply});
    const Observed streamed = observe(download::kOrders, download::Path::streamed, {reply});
    const Observed unparsed = observe(download::kOrders, download::Path::streamed, {"<R>"});
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_EQ(streamed, tree);
    EXPECT_FALSE(streamed.file) << "a copy beyond the limit was written";
    ASSERT_TRUE(streamed.recordset) << "the records were lost with the copy";
    EXPECT_EQ(streamed.recordset->rows.size(), 2u);
    EXPECT_EQ(unparsed.file, std::optional<std::string>("")) << "an empty copy fits any limit";
}

// Replies large enough that the record builder and the copy each run on a
// thread of their own, fed through the bounded batches of events (more batches
// than may wait at once, so the parser waits for its consumers too): the tree's
// result, also when the reply turns out ill-formed late, after many batches
// (no recordset, an empty file), and when the copy fails on its thread (the
// records kept). The ThreadSanitizer build runs this test (its name holds "Threads").
TEST_F(Differential, ThreadsOfTheConsumersGiveTheTreesResult) {
    std::string reply = "<?xml version=\"1.0\"?>\n<ORDERS>\n";
    // Every record has its own number, so a lost, doubled or misplaced batch shows. Record 100,
    // for example, has NAME N&3 followed by an accented letter, CITY C9 and, as 100 divides by 5,
    // an EXTRA; records 101 to 104 have none, so the column has gaps.
    for (int i = 0; i < 25000; ++i)
        reply += "  <ORDER>\n    <ID>" + std::to_string(i) + "</ID><NAME>N&amp;" +
                 std::to_string(i % 97) + " \xC3\xA9</NAME>\n    <NOTE><![CDATA[<" +
                 std::to_string(i) + ">]]> x <!--c--></NOTE>" +
                 (i % 5 == 0 ? "<EXTRA a=\"1\"/>" : "") + "<CITY>C" + std::to_string(i % 13) +
                 "</CITY>\n  </ORDER>\n";
    const std::string whole = reply + "</ORDERS>\n";
    // Guards the premise of the test: if the records are ever made shorter, this fails instead of
    // letting the test run on a reply below 3 MiB.
    ASSERT_GT(whole.size(), std::size_t{3} << 20);
    expect_same("large", {whole});
    expect_same("large, chunked", {whole, "text/xml; charset=utf-8", 4096});
    // Only the root's end tag is missing, so the fault cannot be known before the last byte has
    // been read.
    expect_same("large, cut short at the end", {reply});
    std::string damaged = whole;
    damaged.insert(damaged.size() / 2, "<");
    expect_same("large, ill-formed in the middle", {damaged});

    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit low = before;
    // One MiB is well below the reply's three, so the copy starts normally and fails part of the
    // way through, unlike the 16-byte limit of the test above.
    low.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    const Observed tree = observe(download::kOrders, download::Path::tree, {whole});
    const Observed streamed = observe(download::kOrders, download::Path::streamed, {whole});
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_EQ(streamed, tree);
    EXPECT_FALSE(streamed.file) << "a copy beyond the limit was written";
    ASSERT_TRUE(streamed.recordset);
    EXPECT_EQ(streamed.recordset->rows.size(), 25000u);
}

#ifdef ORLIVEX_FUZZ_CORPUS
TEST_F(Differential, FuzzCorpus) {
    int files = 0;
    for (const char* target : {"convert", "xml"}) {
        for (const auto& entry : fs::directory_iterator(fs::path(ORLIVEX_FUZZ_CORPUS) / target)) {
            const std::optional<std::string> body = read_file(entry.path());
            ASSERT_TRUE(body);
            const std::string name = std::string(target) + "/" + entry.path().filename().string();
            expect_same(name, {*body});
            // The same bytes again, read as UTF-16 although nothing has converted them.
            expect_same(name, {*body, "text/xml; charset=utf-16", 3});
            ++files;
        }
    }
    // The stream target's seeds: a byte for the Content-Type, one for the cuts, then the body.
    const char* const types[] = {"text/xml",
                                 "text/xml; charset=utf-8",
                                 "text/xml; charset=utf-16",
                                 "text/xml; charset=utf-16be",
                                 "text/xml; charset=iso-8859-1",
                                 "text/xml; charset=windows-1252"};
    for (const auto& entry : fs::directory_iterator(fs::path(ORLIVEX_FUZZ_CORPUS) / "stream")) {
        const std::optional<std::string> seed = read_file(entry.path());
        // A seed of exactly two bytes is valid and means an empty body; a shorter one would make
        // the substr below throw.
        ASSERT_TRUE(seed && seed->size() >= 2);
        // A seed starting with the bytes 8 and 35, for example, is sent as utf-16 (8 % 6 = 2) in
        // chunks of 3 (35 % 16 = 3). A second byte divisible by 16 sends the body unchunked.
        expect_same(
            "stream/" + entry.path().filename().string(),
            {seed->substr(2), types[static_cast<unsigned char>((*seed)[0]) % std::size(types)],
             static_cast<unsigned char>((*seed)[1]) % 16u});
        ++files;
    }
    // Keeps the test from passing on a corpus that is empty or nearly so.
    EXPECT_GT(files, 20);
}
#endif

// ---- Random documents -----------------------------------------------------------

// A random document of the shape replies have, with every kind of node, white
// space, references and non-ASCII text in it, sometimes damaged afterwards.
class RandomReply {
  public:
    // One generator feeds all the documents in turn, so a given document depends on those before
    // it: repeating the fortieth means generating the first 39 again from the same seed.
    explicit RandomReply(unsigned seed) : random_(seed) {}

    std::string next() {
        std::string doc;
        if (one_in(3))
            doc += "<?xml version=\"1.0\"" +
                   pick({"", " encoding=\"UTF-8\"", " encoding=\"ISO-8859-1\"",
                         " standalone=\"no\""}) +
                   "?>";
        // Declares the entities e and t that text() may refer to. In the other three quarters of
        // the documents a reference to them is undeclared, which tests that both paths treat that
        // alike.
        if (one_in(4)) doc += "<!DOCTYPE R [<!ENTITY e \"E<x>y</x>\"><!ENTITY t \"T\">]>";
        if (one_in(4)) doc += pick({"\n", "<!--top-->", "<?top x?>"});
        doc += "<R>";
        const int records = static_cast<int>(random_() % 6);
        for (int r = 0; r < records; ++r) {
            doc += space();
            // Now and then something other than a record stands between the records: loose text, a
            // comment, an instruction or a CDATA section.
            if (one_in(8)) {
                doc += pick({"loose", "<!--c-->", "<?p d?>", "<![CDATA[cd]]>"});
                continue;
            }
            const std::string record = pick({"ORDER", "PAYMENT", "X"});
            doc += "<" + record + (one_in(4) ? " id=\"" + text() + "\"" : "") + ">";
            const int fields = static_cast<int>(random_() % 5);
            for (int f = 0; f < fields; ++f) {
                doc += space();
                if (one_in(6)) {
                    doc += pick({"t", "<!--n-->", "<?q?>", "<![CDATA[ c ]]>"});
                    continue;
                }
                // The names include a pair that differs only in case, a non-ASCII one and one that
                // is also a record's name. Up to four fields draw from six names, so a name can
                // occur twice in one record.
                const std::string name = pick({"A", "B", "C", "a", "\xC3\xA9", "ORDER"});
                doc.append("<")
                    .append(name)
                    .append(">")
                    .append(value(2))
                    .append("</")
                    .append(name)
                    .append(">");
            }
            doc += space() + "</" + record + ">";
        }
        doc += space() + "</R>" + (one_in(5) ? "\n" : "");
        // Damage comes last, on the finished text, so it can hit any part of it, the declaration
        // included.
        if (one_in(6)) damage(doc);
        return doc;
    }

  private:
    // True about once in n draws; n must not be zero, as it is the divisor.
    bool one_in(unsigned n) { return random_() % n == 0; }
    // The list must not be empty, since its size is the divisor.
    std::string pick(std::initializer_list<const char*> options) {
        return *(options.begin() + random_() % options.size());
    }
    std::string space() { return one_in(2) ? "" : pick({" ", "\n  ", "\t", "\r\n"}); }
    // Also used inside an attribute, where &e; is ill-formed even when declared, because its
    // replacement holds a "<". The reference &#13; gives a real carriage return, whereas a literal
    // CR LF is read as a single line feed.
    std::string text() {
        return pick({"1", " 2 ", "a&amp;b", "&lt;&gt;", "\xC3\xA9\xE2\x82\xAC", "&#x1F600;",
                     "&#13;", "x\ny", "  ", "&e;", "&t;"});
    }
    // Joins zero to three pieces, so an empty element is among the results. The depth falls by one
    // with each nested element, so value(2) nests at most two levels.
    std::string value(int depth) {
        std::string v;
        const int pieces = static_cast<int>(random_() % 4);
        for (int i = 0; i < pieces; ++i) {
            switch (random_() % 6) {
                case 0:
                case 1:
                    v += text();
                    break;
                case 2:
                    v += pick({"<![CDATA[ c ]]>", "<![CDATA[]]>", "<![CDATA[<&>]]>"});
                    break;
                case 3:
                    v += pick({"<!--m-->", "<?pi v?>", " "});
                    break;
                default:
                    // At depth zero this adds nothing, which ends the recursion.
                    if (depth > 0) v += "<I>" + value(depth - 1) + "</I>" + space();
            }
        }
        return v;
    }
    // Cuts the document short, overwrites a byte, inserts a fragment or erases a few bytes. The
    // result may happen to be well-formed still; that does no harm, as the tests only ask for
    // equal outcomes.
    void damage(std::string& doc) {
        if (doc.empty()) return;
        const std::size_t at = random_() % doc.size();
        switch (random_() % 4) {
            case 0:
                // Position 0 leaves an empty document, which is a case worth sending too.
                doc.resize(at);
                break;
            case 1:
                doc[at] = static_cast<char>(random_());
                break;
            case 2:
                doc.insert(at, pick({"\xC3", "\xFF", "&", "<", "]]>", "\xEF\xBB\xBF"}));
                break;
            default:
                // Erases one to three bytes; near the end, erase stops at the last one.
                doc.erase(at, 1 + random_() % 3);
        }
    }
    std::mt19937 random_;
};

TEST_F(Differential, RandomDocuments) {
    // The seed is fixed so that ordinary runs repeat. The environment variable sets another, and
    // the seed is part of each case's name, so a failure can be run again.
    unsigned seed = 25;
    if (const char* s = std::getenv("ORLIVEX_DIFFERENTIAL_SEED"))
        seed = static_cast<unsigned>(std::atoi(s));
    RandomReply replies(seed);
    for (int i = 0; i < 150; ++i) {
        const std::string reply = replies.next();
        expect_same_in_charsets("random " + std::to_string(i) + " of seed " + std::to_string(seed),
                                reply);
        if (HasFailure()) break;  // the first difference tells; the rest would repeat it
    }
}

// ---- Pieces split anywhere --------------------------------------------------------

// The stream alone, fed in pieces of random size, gives what it gives for the body in one piece.
TEST(ReplyStream, PiecesSplitAnywhereGiveTheSameReply) {
    char pattern[] = "/tmp/reply_stream_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path drive = fs::path(pattern) / "drive_c";
    ASSERT_EQ(setenv("ORLIVEX_DRIVE_C", drive.c_str(), 1), 0);
    // Turns one reply into a text holding all that is compared. Without a generator the body goes
    // in as one piece; with one it goes in pieces of one to nine bytes. An empty body makes no
    // call to piece() at all.
    auto outcome = [&](const std::string& type, const std::string& body, std::mt19937* cuts) {
        download::ReplyStream stream(download::kOrders);
        stream.begin(type, static_cast<long long>(body.size()));
        for (std::size_t at = 0; at < body.size();) {
            const std::size_t n = cuts ? 1 + (*cuts)() % 9 : body.size();
            // The length may reach past the end, where substr shortens it: at 8 of 10 bytes with n
            // = 9, two bytes are passed and the loop ends with at = 17.
            stream.piece(std::string_view(body).substr(at, n));
            at += n;
        }
        download::ReplyStream::Outcome o = stream.finish();
        std::ostringstream s;
        // Of a conversion error only its presence is recorded, not its text.
        s << "parsed " << o.parsed << " counted " << o.counted << " error "
          << bool(o.conversion_error);
        if (o.recordset) {
            const Recordset r = read(o.recordset.get());
            s << " " << r.state;
            for (const auto& c : r.columns) s << " [" << c << "]";
            for (const auto& row : r.rows)
                for (const auto& v : row) s << " " << (v ? *v : "Null");
        }
        // Read after finish(), and with a mark for a missing file that differs from an empty one.
        s << " file " << read_file(drive / "xml.xml").value_or("(none)");
        return s.str();
    };
    RandomReply replies(2501);
    // The cuts have a generator of their own, so changing how pieces are cut leaves the documents
    // as they are.
    std::mt19937 cuts(7);
    const char* const types[] = {"text/xml", "text/xml; charset=utf-8", "text/xml; charset=utf-16",
                                 "text/xml; charset=windows-1252"};
    for (int i = 0; i < 300; ++i) {
        std::string body = replies.next();
        const std::string type = types[i % std::size(types)];
        if (type.find("utf-16") != std::string::npos) {
            std::string utf16 = "\xFF\xFE";
            for (char16_t u : automation::from_utf8(body)) {
                utf16 += static_cast<char>(u & 0xFF);
                utf16 += static_cast<char>(u >> 8);
            }
            body = utf16;
        }
        // NOLINTNEXTLINE(performance-inefficient-string-concatenation): a trace, read once
        SCOPED_TRACE(type + ": " + body);
        const std::string whole = outcome(type, body, nullptr);
        ASSERT_EQ(outcome(type, body, &cuts), whole);
    }
    // A reply that follows another within one send starts afresh.
    download::ReplyStream stream(download::kOrders);
    stream.begin("text/xml", -1);
    stream.piece("<R><ORDER><A>redirect's</A></ORDER>");
    // The second begin() comes without a finish() for the first reply, whose document is still
    // open at this point.
    stream.begin("text/xml", -1);
    stream.piece("<R><ORDER><B>2</B></ORDER></R>");
    download::ReplyStream::Outcome o = stream.finish();
    ASSERT_TRUE(o.recordset);
    // The single column shows that nothing of the first reply's A is left. The text is in read()'s
    // form: name, type 200 (adVarChar), defined size 300, attributes 32 (adFldIsNullable).
    EXPECT_EQ(read(o.recordset.get()).columns, std::vector<std::string>{"B 200 300 32"});
    // The copy ends in CR LF although the reply has no line end, so it is not simply the reply's
    // bytes.
    EXPECT_EQ(read_file(drive / "xml.xml"),
              std::optional<std::string>("<R><ORDER><B>2</B></ORDER></R>\r\n"));
    unsetenv("ORLIVEX_DRIVE_C");
    std::error_code ec;
    fs::remove_all(pattern, ec);
}

}  // namespace
