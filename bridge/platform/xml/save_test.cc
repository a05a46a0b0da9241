// Saving through the drive mapping: directories made, file replaced, errors named.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "automation/error.h"
#include "automation/text.h"
#include "xml/document.h"
#include "xml/file_limit.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class XmlSave : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/xml_save_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        drive_ = root_ / "drive" / "c";  // does not exist yet
        const char* old = getenv("ORLIVEX_DRIVE_C");
        had_old_ = old != nullptr;
        if (had_old_) old_ = old;
        setenv("ORLIVEX_DRIVE_C", drive_.c_str(), 1);
    }
    void TearDown() override {
        if (had_old_)
            setenv("ORLIVEX_DRIVE_C", old_.c_str(), 1);
        else
            unsetenv("ORLIVEX_DRIVE_C");
        fs::remove_all(root_);
    }
    // Files in the drive directory other than `keep`: leftovers of a temporary file.
    std::size_t stray_files(const std::string& keep) const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(drive_))
            if (e.path().filename() != keep) ++n;
        return n;
    }
    fs::path root_, drive_;
    bool had_old_ = false;
    std::string old_;
};

TEST_F(XmlSave, WritesThroughTheDriveMappingAndReplacesTheFile) {
    xml::Document doc;
    ASSERT_TRUE(doc.load_xml(u"<ORDERS><ORDER><ID>\u00E9 &amp; 1</ID></ORDER></ORDERS>"));
    doc.save(u"C:\\xml.xml");
    EXPECT_EQ(read_file(drive_ / "xml.xml"), doc.xml_utf8());
    EXPECT_EQ(read_file(drive_ / "xml.xml"),
              "<ORDERS><ORDER><ID>\xC3\xA9 &amp; 1</ID></ORDER></ORDERS>\r\n");
    struct stat st {};
    ASSERT_EQ(stat((drive_ / "xml.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    ASSERT_TRUE(doc.load_xml(u"<R/>"));
    doc.save(u"c:/xml.xml");
    EXPECT_EQ(read_file(drive_ / "xml.xml"), "<R/>\r\n");

    // The file replaced keeps its content under any other name it has; a
    // symbolic link in the target's place is replaced, not followed.
    fs::create_hard_link(drive_ / "xml.xml", root_ / "other-name");
    xml::Document other;
    ASSERT_TRUE(other.load_xml(u"<new/>"));
    other.save(u"C:\\xml.xml");
    EXPECT_EQ(read_file(drive_ / "xml.xml"), "<new/>\r\n");
    EXPECT_EQ(read_file(root_ / "other-name"), "<R/>\r\n");
    fs::remove(drive_ / "xml.xml");
    std::ofstream(root_ / "elsewhere") << "kept";
    fs::create_symlink(root_ / "elsewhere", drive_ / "xml.xml");
    other.save(u"C:\\xml.xml");
    EXPECT_FALSE(fs::is_symlink(drive_ / "xml.xml"));
    EXPECT_EQ(read_file(drive_ / "xml.xml"), "<new/>\r\n");
    EXPECT_EQ(read_file(root_ / "elsewhere"), "kept");
    EXPECT_EQ(stray_files("xml.xml"), 0u);

    // A document without content writes an empty file.
    EXPECT_FALSE(doc.load_xml(u"not xml"));
    doc.save(u"C:\\xml.xml");
    EXPECT_TRUE(fs::exists(drive_ / "xml.xml"));
    EXPECT_EQ(read_file(drive_ / "xml.xml"), "");
    EXPECT_EQ(stray_files("xml.xml"), 0u);

    // Nested directories below the drive are made too; a plain path is used as it stands.
    doc.save(u"C:\\sub\\dir\\x.xml");
    EXPECT_TRUE(fs::exists(drive_ / "sub" / "dir" / "x.xml"));
    const fs::path plain = root_ / "plain" / "p.xml";
    ASSERT_TRUE(doc.load_xml(u"<p/>"));
    doc.save(automation::from_utf8(plain.string()));
    EXPECT_EQ(read_file(plain), "<p/>\r\n");
}

// The copy of a reply starts with the reply's declaration and is written in
// the encoding that the declaration names, where the reply decoder knows it.
TEST_F(XmlSave, StartsWithTheDeclarationInTheEncodingItNames) {
    struct Case {
        const char* name;
        std::u16string reply;  // as the reply decoder gives it
        std::string file;
        bool reads_back;  // the bytes parse (the parser reads the encoding) to the same text
    };
    const std::u16string body = u"<a x=\"\u20AC\">\u00E9\u20AC\U0001F600</a>";
    auto le = [](std::u16string_view s) {
        std::string out;
        for (char16_t c : s) out += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
        return out;
    };
    auto be = [](std::u16string_view s) {
        std::string out;
        for (char16_t c : s) out += {static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)};
        return out;
    };
    const Case cases[] = {
        {"no declaration: UTF-8 alone", body,
         "<a x=\"\xE2\x82\xAC\">\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</a>\r\n", true},
        {"declaration without encoding: UTF-8", u"<?xml version=\"1.0\"?>" + body,
         "<?xml version=\"1.0\"?>\r\n<a "
         "x=\"\xE2\x82\xAC\">\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</a>\r\n",
         true},
        {"UTF-8 named", u"<?xml version=\"1.0\" encoding=\"utf-8\"?>" + body,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
         "<a x=\"\xE2\x82\xAC\">\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</a>\r\n",
         true},
        {"ISO-8859-1: references beyond it",
         u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + body,
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
         "<a x=\"&#8364;\">\xE9&#8364;&#128512;</a>\r\n",
         true},
        {"US-ASCII", u"<?xml version='1.0' encoding='US-ASCII' standalone='yes'?>" + body,
         "<?xml version=\"1.0\" encoding=\"US-ASCII\" standalone=\"yes\"?>\r\n"
         "<a x=\"&#8364;\">&#233;&#8364;&#128512;</a>\r\n",
         true},
        {"Windows-1252: the euro is one byte",
         u"<?xml version=\"1.0\" encoding=\"windows-1252\"?>" + body,
         "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\r\n<a "
         "x=\"\x80\">\xE9\x80&#128512;</a>\r\n",
         true},
        {"UTF-16: little-endian with a byte-order mark",
         u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + body,
         "\xFF\xFE" + le(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n" + body + u"\r\n"),
         true},
        {"UTF-16BE: no mark", u"<?xml version=\"1.0\" encoding=\"UTF-16BE\"?>" + body,
         be(u"<?xml version=\"1.0\" encoding=\"UTF-16BE\"?>\r\n" + body + u"\r\n"), true},
        {"UTF-16LE: no mark", u"<?xml version=\"1.0\" encoding=\"utf-16le\"?>" + body,
         le(u"<?xml version=\"1.0\" encoding=\"utf-16le\"?>\r\n" + body + u"\r\n"), true},
        // Any further encoding libxml2 writes: through its encoder, references beyond it.
        {"Shift_JIS",
         u"<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><a x=\"\u3042\">\u3042\u00E9</a>",
         "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\r\n<a "
         "x=\"\x82\xA0\">\x82\xA0&#233;</a>\r\n",
         true},
        {"ISO-8859-15: the euro is one byte",
         u"<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?>" + body,
         "<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?>\r\n<a "
         "x=\"\xA4\">\xE9\xA4&#128512;</a>\r\n",
         true},
        {"unknown to libxml2: UTF-8", u"<?xml version=\"1.0\" encoding=\"x-no-such-code\"?>" + body,
         "<?xml version=\"1.0\" encoding=\"x-no-such-code\"?>\r\n"
         "<a x=\"\xE2\x82\xAC\">\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</a>\r\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xml::Document doc;
        ASSERT_TRUE(doc.load_xml(c.reply));
        doc.save(u"C:\\xml.xml");
        const std::string file = read_file(drive_ / "xml.xml");
        EXPECT_EQ(file, c.file);
        if (c.reads_back) {
            xml::Document again;
            ASSERT_TRUE(again.load_xml_utf8(file));
            EXPECT_EQ(again.document_element().text(), doc.document_element().text());
            EXPECT_EQ(again.xml(), doc.xml());
        }
    }
    // Long text crosses the serialisation's buffers: no character is split.
    xml::Document doc;
    const std::u16string long_text(3 << 20, u'\u00E9');
    ASSERT_TRUE(
        doc.load_xml(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>" + long_text + u"</a>"));
    doc.save(u"C:\\xml.xml");
    xml::Document again;
    ASSERT_TRUE(again.load_xml_utf8(read_file(drive_ / "xml.xml")));
    EXPECT_EQ(again.document_element().text(), long_text);
}

TEST_F(XmlSave, FailureNamesThePathAndTheCauseAndKeepsNoTemporaryFile) {
    xml::Document doc;
    ASSERT_TRUE(doc.load_xml(u"<a/>"));

    // The target is a directory.
    fs::create_directories(drive_ / "xml.xml");
    try {
        doc.save(u"C:\\xml.xml");
        ADD_FAILURE() << "no error";
    } catch (const automation::Error& e) {
        EXPECT_EQ(e.hr(), E_ACCESSDENIED) << e.what();
        EXPECT_NE(e.description().find(u"C:\\xml.xml"), std::u16string::npos) << e.what();
        EXPECT_NE(e.description().find(automation::from_utf8((drive_ / "xml.xml").string())),
                  std::u16string::npos)
            << e.what();
        EXPECT_NE(e.description().find(u"directory"), std::u16string::npos) << e.what();
    }
    EXPECT_EQ(stray_files("xml.xml"), 0u);

    // A regular file stands where the drive directory should be.
    fs::remove_all(root_ / "drive");
    std::ofstream(root_ / "drive") << "file";
    try {
        doc.save(u"C:\\xml.xml");
        ADD_FAILURE() << "no error";
    } catch (const automation::Error& e) {
        EXPECT_EQ(e.hr(), HRESULT_FROM_WIN32(3)) << e.what();
        EXPECT_NE(e.description().find(u"C:\\xml.xml"), std::u16string::npos) << e.what();
    }

    // A path that leaves the drive is refused by the mapping.
    try {
        doc.save(u"C:\\..\\escape.xml");
        ADD_FAILURE() << "no error";
    } catch (const automation::Error& e) {
        EXPECT_EQ(e.hr(), E_INVALIDARG) << e.what();
    }
}

// Under a file-size limit (ulimit -f) below the document, the save is given up
// before its write would pass the limit, as any failed save: an error, no
// temporary file, the old file in place; the process gets no SIGXFSZ (which
// would end it). A document within the limit is saved. Run in a child
// process, whose limit is its own.
TEST_F(XmlSave, FileSizeLimitBelowTheDocumentGivesAFailedSaveNotASignal) {
    std::string big = "<a>";
    for (int i = 0; i < 20000; ++i) big += "<r>" + std::to_string(i) + " record text</r>";
    big += "</a>";
    constexpr rlim_t kLimit = rlim_t{64} * 1024;
    ASSERT_GT(big.size(), 2 * kLimit);
    fs::create_directories(drive_);
    std::ofstream(drive_ / "xml.xml") << "old";

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const struct rlimit limit = {kLimit, kLimit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
        if (xml::file_size_allowed(kLimit + 1) || !xml::file_size_allowed(kLimit)) ::_exit(11);
        xml::Document doc;
        if (!doc.load_xml_utf8(big)) ::_exit(12);
        try {
            doc.save(u"C:\\xml.xml");
            ::_exit(13);  // saved: the limit was not in force?
        } catch (const automation::Error& e) {
            if (e.hr() != HRESULT_FROM_WIN32(223)) ::_exit(14);
            if (e.description().find(u"file-size limit") == std::u16string::npos) ::_exit(15);
        }
        xml::Document small;
        if (!small.load_xml(u"<a>small</a>")) ::_exit(16);
        try {
            small.save(u"C:\\small.xml");
        } catch (...) {
            ::_exit(17);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the child was ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's step that failed (see the codes above)";
    EXPECT_EQ(read_file(drive_ / "xml.xml"), "old");
    EXPECT_EQ(read_file(drive_ / "small.xml"), "<a>small</a>\r\n");
    EXPECT_EQ(stray_files("xml.xml"), 1u);  // small.xml, and no temporary file
}

}  // namespace
