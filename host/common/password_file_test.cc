/*
 * Runs read_password_file() on real files in a fresh temporary folder. A table of file texts,
 * written one after another to the same path, covers line endings, blanks that must be kept and
 * empty first lines. The file is then removed to reach the error for one that cannot be opened.
 */
#include "common/password_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "common/failure.h"

namespace host {
namespace {

namespace fs = std::filesystem;

TEST(PasswordFile, TheFirstLineWithoutItsEndIsThePassword) {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = (fs::path(tmp && *tmp ? tmp : "/tmp") / "password-file-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so folder must be a modifiable string and holds the
    // real name afterwards.
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const fs::path file = fs::path(folder) / "pw";
    struct Case {
        std::string text;
        const char* password;  // nullptr: an error that says the file is empty
    } cases[] = {
        {"secret", "secret"},
        {"secret\n", "secret"},
        {"secret\r\n", "secret"},
        {"secret\nsecond line\n", "secret"},
        {" two words \t\n", " two words \t"},  // blanks are the password's own
        {"a\rb\n", "a\rb"},                    // only a CR before the LF ends the line
        {"\xc3\xa9t\xc3\xa9\n", "\xc3\xa9t\xc3\xa9"},
        {"", nullptr},
        {"\n", nullptr},
        {"\r\n", nullptr},
        {"\nsecret\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The temporary stream is closed at the end of this statement, so the text is written out
        // before it is read back.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        if (c.password) {
            EXPECT_EQ(read_password_file(file, "password file"), c.password);
            continue;
        }
        try {
            read_password_file(file, "database password file");
            ADD_FAILURE() << "no error";
        } catch (const Failure& f) {
            EXPECT_EQ(f.code(), ExitCode::usage);
            EXPECT_EQ(std::string(f.what()), "the database password file " + file.string() +
                                                 " is empty: its first line must be the password");
        }
    }
    fs::remove(file);
    try {
        read_password_file(file, "password file");
        ADD_FAILURE() << "no error";
    } catch (const Failure& f) {
        EXPECT_EQ(f.code(), ExitCode::usage);
        // Searched for rather than compared whole, since the message ends in the system's own
        // error text.
        EXPECT_NE(std::string(f.what()).find("cannot read the password file " + file.string()),
                  std::string::npos)
            << f.what();
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace host
