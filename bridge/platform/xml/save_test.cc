// Saving through the drive mapping: directories made, file replaced, errors named.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "automation/error.h"
#include "automation/text.h"
#include "xml/document.h"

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

}  // namespace
