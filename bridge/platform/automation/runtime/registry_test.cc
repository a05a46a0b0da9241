/*
 * Tests drive the runtime's C entry points to register, look up and unregister classes, then
 * compare the returned HRESULT, the thread's error description and the text of the registry file.
 * The fixtures supply a registry path, which some tests fill by hand to feed the reader text that
 * a registration would not produce. Environment variables choose the files a lookup reads, and the
 * runtime reads them at each call, so a test can switch registries between two calls. The suites
 * cover one user registry, several writers sharing it, and system registrations searched behind
 * it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "automation/settings.h"
#include "registry_test_fixture.h"

#ifndef ORLIVEX_AUTOMATION_PATH
#error "the build defines ORLIVEX_AUTOMATION_PATH as the path of libautomation.so"
#endif

namespace {

using registry_testing::narrow;
using registry_testing::take_error_description;

// Copies byte by byte without decoding UTF-8, so the result is right for ASCII text only. The
// callers pass temporary paths, which must stay ASCII for the searches in error descriptions to
// match.
std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Gives an empty string when the path cannot be resolved. Callers have to check for that, or a
// failed lookup would be compared as if it were a path.
std::string real_path(const char* p) {
    char buf[PATH_MAX];
    return ::realpath(p, buf) ? std::string(buf) : std::string();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". Callers that count class headers put a newline in front of the pattern, which
// limits the hits to headers at the start of a line; the version line above supplies the newline
// for the first one.
int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class Registry : public registry_testing::TempRegistry {};

TEST_F(Registry, RoundTripReplaceAndUnregister) {
    const CLSID a = test_clsid(1);
    ASSERT_EQ(register_class(a, u"Orlivex.RoundTrip", u"/opt/orlivex/lib one.so", u"Both"), S_OK);

    Query q = query(a);
    ASSERT_EQ(q.hr, S_OK);
    EXPECT_EQ(q.progid, u"Orlivex.RoundTrip");
    EXPECT_EQ(q.library, u"/opt/orlivex/lib one.so");
    EXPECT_EQ(q.threading, u"Both");
    const std::string text = file_text();
    // A reverse search limited to position 0 can match only at the very start, so this checks the
    // prefix: the version line has to be the first thing in the file.
    EXPECT_EQ(text.rfind("orlivex-registry 1\n", 0), 0u) << text;
    EXPECT_NE(text.find("[class {A11CE001-0B0B-4C4C-8D8D-112233445566}]"), std::string::npos)
        << text;

    CLSID found{};
    // The spelling differs from the registered one in letter case alone, so success shows that
    // ProgID lookup ignores ASCII case.
    EXPECT_EQ(CLSIDFromProgID(u"orlivex.ROUNDTRIP", &found), S_OK);
    EXPECT_EQ(found, a);

    // Registering again replaces the entry: the old ProgID no longer leads anywhere.
    ASSERT_EQ(register_class(a, u"Orlivex.Renamed", u"/opt/orlivex/lib two.so"), S_OK);
    q = query(a);
    EXPECT_EQ(q.progid, u"Orlivex.Renamed");
    EXPECT_EQ(q.library, u"/opt/orlivex/lib two.so");
    // The second registration names no threading model, and "Apartment" comes back instead of the
    // earlier "Both": replacing an entry does not carry old values over.
    EXPECT_EQ(q.threading, u"Apartment");
    EXPECT_EQ(CLSIDFromProgID(u"Orlivex.RoundTrip", &found), REGDB_E_CLASSNOTREG);
    // One header after two registrations of the same class shows that the old section was replaced
    // and not merely shadowed by a second one. A duplicate would also make the file unreadable, as
    // the corrupt-file cases show.
    EXPECT_EQ(count_of(file_text(), "\n[class "), 1);

    EXPECT_EQ(OrxUnregisterServer(&a), S_OK);
    EXPECT_EQ(query(a).hr, REGDB_E_CLASSNOTREG);
    // The description belongs to the thread and a later failure can replace it, so it is taken
    // before the next failing lookup. It has to name the file that was searched.
    EXPECT_NE(take_error_description().find(widen(path_)), std::u16string::npos);
    EXPECT_EQ(CLSIDFromProgID(u"Orlivex.Renamed", &found), REGDB_E_CLASSNOTREG);
    // Removing a class that is already gone is not an error: S_FALSE is still a success code, and
    // it lets a caller tell "nothing to do" from "removed".
    EXPECT_EQ(OrxUnregisterServer(&a), S_FALSE);
}

TEST_F(Registry, QueryOutParametersAreOptional) {
    const CLSID a = test_clsid(2);
    ASSERT_EQ(register_class(a, nullptr, u"/lib/x.so", nullptr), S_OK);
    automation::Bstr library;
    EXPECT_EQ(OrxQueryServer(&a, nullptr, library.put(), nullptr), S_OK);
    EXPECT_EQ(library.view(), u"/lib/x.so");
    // The outputs start as a bogus non-null pointer, so finding null afterwards proves that the
    // failing call wrote them. Starting from null would prove nothing. The value must not be read
    // or freed as a string.
    BSTR progid = reinterpret_cast<BSTR>(0x1);
    BSTR threading = reinterpret_cast<BSTR>(0x1);
    const CLSID absent = test_clsid(3);
    EXPECT_EQ(OrxQueryServer(&absent, &progid, nullptr, &threading), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(progid, nullptr);  // cleared on failure
    EXPECT_EQ(threading, nullptr);
    Query q = query(a);
    EXPECT_EQ(q.progid, u"");  // registered without a ProgID or a threading model
    EXPECT_EQ(q.threading, u"");
}

TEST_F(Registry, ProgIdMovesToTheClassRegisteredLast) {
    const CLSID older = test_clsid(10), newer = test_clsid(11);
    ASSERT_EQ(register_class(older, u"Orlivex.Shared", u"/lib/old.so"), S_OK);
    // The same ProgID in another letter case still counts as the same name, so this registration
    // has to take it away from the older class.
    ASSERT_EQ(register_class(newer, u"ORLIVEX.shared", u"/lib/new.so"), S_OK);

    CLSID found{};
    ASSERT_EQ(CLSIDFromProgID(u"Orlivex.Shared", &found), S_OK);
    EXPECT_EQ(found, newer);
    // Only the name moves. The older class keeps its section and library and can still be found by
    // its identifier, which is why its query succeeds with an empty ProgID.
    const Query q = query(older);  // still registered, without its ProgID
    EXPECT_EQ(q.hr, S_OK);
    EXPECT_EQ(q.progid, u"");
    EXPECT_EQ(q.library, u"/lib/old.so");
}

// Exists for its address, which lies in the test executable and not in the runtime library.
void a_function_of_the_test_program() {}

TEST_F(Registry, LibraryPathComesFromTheModuleAddress) {
    struct Case {
        const char* name;
        const void* address;
        std::string expected;
    };
    // Two addresses in different modules show that the path follows the address given. A runtime
    // that recorded its own path, or that of the main program, would pass one case and fail the
    // other.
    const Case cases[] = {
        {"runtime library", reinterpret_cast<const void*>(&SysAllocString),
         real_path(ORLIVEX_AUTOMATION_PATH)},
        {"test program", reinterpret_cast<const void*>(&a_function_of_the_test_program),
         real_path("/proc/self/exe")},
    };
    const CLSID c = test_clsid(20);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // An unresolved expected path is empty. Stopping here reports that setup problem directly
        // and not as a mismatch with the stored library.
        ASSERT_FALSE(tc.expected.empty());
        // Value initialization leaves library_path null, and that is what makes the runtime derive
        // the library from module_address.
        ORX_SERVER_REGISTRATION reg{};
        reg.clsid = &c;
        reg.module_address = tc.address;
        ASSERT_EQ(OrxRegisterServer(&reg), S_OK);
        EXPECT_EQ(narrow(query(c).library), tc.expected);
    }
}

TEST_F(Registry, ExplicitLibraryPaths) {
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    struct Case {
        const char16_t* given;
        std::string stored;
    };
    // A slash decides how a path is stored. With a working directory of /w, "servers/libx.so"
    // becomes "/w/servers/libx.so", so activation from another directory still finds it, while
    // "libbare.so" has no slash and stays as it is. An absolute path is kept, blanks included.
    const Case cases[] = {
        {u"/usr/lib/orlivex/lib server.so", "/usr/lib/orlivex/lib server.so"},
        {u"servers/libx.so", std::string(cwd) + "/servers/libx.so"},  // relative: made absolute
        {u"libbare.so", "libbare.so"},  // a bare name: left to the loader
    };
    const CLSID c = test_clsid(21);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.stored);
        ASSERT_EQ(register_class(c, nullptr, tc.given), S_OK);
        EXPECT_EQ(narrow(query(c).library), tc.stored);
    }
}

TEST_F(Registry, ValuesWithSeparatorsRoundTripWithoutInjecting) {
    const CLSID a = test_clsid(30);
    const CLSID injected = test_clsid(31);
    // A value that would open a section of its own if newlines were written raw.
    const std::u16string library =
        u"/tmp/a=b\\c d\n[class {A11CE031-0B0B-4C4C-8D8D-112233445566}]\nlibrary=/evil.so\r\\x41";
    const std::u16string threading = u" Apartment\t";  // blanks at both ends survive
    ASSERT_EQ(register_class(a, u"Orlivex.Escapes", library.c_str(), threading.c_str()), S_OK);

    const Query q = query(a);
    ASSERT_EQ(q.hr, S_OK);
    // Equality also covers the literal characters \x41 at the end of the value. The reader takes
    // \x as a hex escape, so a writer that left the backslash raw would get the letter A back.
    EXPECT_EQ(q.library, library);
    // Blanks around a plain value are dropped when a file is read, as the hand-written file below
    // shows, so the writer has to protect the leading space and the trailing tab.
    EXPECT_EQ(q.threading, threading);
    EXPECT_EQ(query(injected).hr, REGDB_E_CLASSNOTREG);
    // The value contains the text of a class header after a newline. A single header at the start
    // of a line shows that the newline was written in escaped form and the whole value stayed on
    // one line.
    EXPECT_EQ(count_of(file_text(), "\n[class "), 1) << file_text();

    // Non-ASCII text keeps every character.
    const std::u16string unicode = u"/srv/\u00E9t\u00E9/\U0001F600/lib.so";
    ASSERT_EQ(register_class(a, u"Orlivex.Escapes", unicode.c_str()), S_OK);
    EXPECT_EQ(query(a).library, unicode);
}

TEST_F(Registry, RefusedRegistrationsWriteNothing) {
    const CLSID c = test_clsid(40);
    // The address of a local variable belongs to no loaded module, so no library path can be
    // derived from it.
    int on_stack = 0;
    struct Case {
        const char* name;
        bool null_reg;
        const CLSID* clsid;
        const char16_t* progid;
        const char16_t* library;
        const void* address;
        HRESULT hr;
    };
    // Missing inputs, meaning no structure or no class identifier, give E_INVALIDARG. A structure
    // whose contents cannot be registered gives SELFREG_E_CLASS. Apart from the fault under test
    // each row is valid, so the result can be put down to that fault.
    const Case cases[] = {
        {"no registration", true, &c, nullptr, u"/x.so", nullptr, E_INVALIDARG},
        {"no class identifier", false, nullptr, nullptr, u"/x.so", nullptr, E_INVALIDARG},
        {"ProgID with a blank", false, &c, u"Orlivex Bad", u"/x.so", nullptr, SELFREG_E_CLASS},
        {"ProgID like a CLSID", false, &c, u"{Orlivex}", u"/x.so", nullptr, SELFREG_E_CLASS},
        {"ProgID with a newline", false, &c, u"Orlivex.\nBad", u"/x.so", nullptr, SELFREG_E_CLASS},
        {"no library and no address", false, &c, u"Orlivex.Ok", nullptr, nullptr, SELFREG_E_CLASS},
        {"address outside any module", false, &c, u"Orlivex.Ok", nullptr, &on_stack,
         SELFREG_E_CLASS},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ORX_SERVER_REGISTRATION reg{};
        reg.clsid = tc.clsid;
        reg.progid = tc.progid;
        reg.library_path = tc.library;
        reg.module_address = tc.address;
        // null_reg replaces the whole structure with a null pointer, and the other columns of that
        // row then play no part.
        EXPECT_EQ(OrxRegisterServer(tc.null_reg ? nullptr : &reg), tc.hr);
        EXPECT_FALSE(take_error_description().empty());
        // Checked after each row, so validation has to be finished before the registry file is
        // created. The check relies on nothing having been registered earlier in this test.
        EXPECT_FALSE(std::filesystem::exists(path_));
    }
    EXPECT_EQ(OrxUnregisterServer(nullptr), E_INVALIDARG);
    EXPECT_EQ(OrxQueryServer(nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(OrxRegistryPath(nullptr), E_POINTER);
}

TEST_F(Registry, MissingOrEmptyFileIsAnEmptyRegistry) {
    const CLSID c = test_clsid(50);
    CLSID found{};
    // The pass without a file has to come first, because write_file leaves the directory and the
    // file behind for whatever follows.
    for (bool empty_file : {false, true}) {
        SCOPED_TRACE(empty_file ? "empty file" : "no file");
        // A file of zero bytes counts as an empty registry although it lacks the version line. A
        // file with any of the broken first lines in the corrupt-file test is refused.
        if (empty_file) write_file("");
        EXPECT_EQ(query(c).hr, REGDB_E_CLASSNOTREG);
        EXPECT_EQ(CLSIDFromProgID(u"Orlivex.Nothing", &found), REGDB_E_CLASSNOTREG);
        EXPECT_EQ(OrxUnregisterServer(&c), S_FALSE);
        // In the first pass the directory must still be absent, which shows that lookups and an
        // unregistration with nothing to remove create nothing on disk. In the second pass it
        // exists because the test made it.
        EXPECT_EQ(std::filesystem::exists(std::filesystem::path(path_).parent_path()), empty_file);
    }
    ASSERT_EQ(register_class(c, u"Orlivex.First", u"/x.so"), S_OK);
    EXPECT_EQ(query(c).hr, S_OK);
}

TEST_F(Registry, ReadsHandWrittenFilesAndKeepsWhatItDoesNotKnow) {
    // Mixes what an editor may leave behind: CRLF and LF line ends, an empty line, both comment
    // signs, an indented key, blanks around the equals sign and a lower-case identifier. The
    // unknown key and the unknown section are there for the rewrite below.
    write_file(
        "orlivex-registry 1\r\n"
        "# written by hand\r\n"
        "\r\n"
        "[class {a11ce060-0b0b-4c4c-8d8d-112233445566}]\r\n"
        "  progid = Orlivex.Hand  \r\n"
        "library=/opt/hand made/lib.so\r\n"
        "colour=blue\r\n"
        "; another comment\r\n"
        "[settings of a later version]\n"
        "mode=fast\n");
    // The number is hexadecimal to match the header: 0x60 stands for A11CE060, the class written
    // above in lower case.
    const CLSID hand = test_clsid(0x60);
    const Query q = query(hand);
    ASSERT_EQ(q.hr, S_OK) << narrow(take_error_description());
    EXPECT_EQ(q.progid, u"Orlivex.Hand");
    EXPECT_EQ(q.library, u"/opt/hand made/lib.so");

    // A rewrite keeps the unknown key of an untouched entry and the unknown section.
    ASSERT_EQ(register_class(test_clsid(0x61), u"Orlivex.Other", u"/x.so"), S_OK);
    const std::string text = file_text();
    // The pattern ends in a plain LF, so it also shows that the rewrite turned the CRLF after this
    // key into LF. With the carriage return kept, "colour=blue" would not be followed directly by
    // the newline.
    EXPECT_NE(text.find("colour=blue\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[settings of a later version]\nmode=fast\n"), std::string::npos) << text;
    EXPECT_EQ(query(hand).library, u"/opt/hand made/lib.so");
}

TEST_F(Registry, CorruptFilesAreRefusedWithoutChange) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::string head = "orlivex-registry 1\n";
    // Each text breaks one rule of the format, and those starting with head get past the version
    // check to reach the rule they test. "class twice" repeats one identifier in another letter
    // case, so duplicates are judged by value and not by spelling. The binary row passes its
    // length of 10 (1 + 3 + 3 + 3 bytes), since its zero bytes would otherwise end the string
    // after 7, and its literal is split because E would be read as part of the hex escape.
    const Case cases[] = {
        {"not a registry file", "hello world\n"},
        {"newer format", "orlivex-registry 2\n"},
        {"no version", "orlivex-registry\n"},
        {"bad class identifier", head + "[class {not-a-guid}]\nlibrary=/x.so\n"},
        {"unterminated header", head + "[class {A11CE070-0B0B-4C4C-8D8D-112233445566}\n"},
        {"value outside a section", head + "library=/x.so\n"},
        {"line without a key",
         head + "[class {A11CE070-0B0B-4C4C-8D8D-112233445566}]\njust text\n"},
        {"bad key", head + "[class {A11CE070-0B0B-4C4C-8D8D-112233445566}]\nlib rary=/x.so\n"},
        {"bad escape", head + "[class {A11CE070-0B0B-4C4C-8D8D-112233445566}]\nlibrary=/x\\q.so\n"},
        {"short hex escape",
         head + "[class {A11CE070-0B0B-4C4C-8D8D-112233445566}]\nlibrary=/x\\x4\n"},
        {"class twice", head + "[class {A11CE070-0B0B-4C4C-8D8D-112233445566}]\n"
                               "[class {a11ce070-0b0b-4c4c-8d8d-112233445566}]\n"},
        {"raw control character",
         head + "[class {A11CE070-0B0B-4C4C-8D8D-112233445566}]\nlibrary=/x\x01.so\n"},
        {"binary data", std::string("\x7f"
                                    "ELF\x02\x01\x01\0\0\0",
                                    10)},
    };
    const CLSID c = test_clsid(0x70);  // the class of the files below
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        write_file(tc.text);
        // The whole file is refused even where the damage lies outside the class asked for. An
        // answer of "not registered" would hide the damage from the user.
        EXPECT_EQ(query(c).hr, REGDB_E_READREGDB);
        EXPECT_NE(take_error_description().find(widen(path_)), std::u16string::npos);
        CLSID found{};
        EXPECT_EQ(CLSIDFromProgID(u"Orlivex.Any", &found), REGDB_E_READREGDB);
        void* object = nullptr;
        // Activation reads the same registry, so it has to pass on the read error and not turn it
        // into a missing class.
        EXPECT_EQ(CoCreateInstance(c, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
                  REGDB_E_READREGDB);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(register_class(test_clsid(71), u"Orlivex.New", u"/x.so"), REGDB_E_READREGDB);
        EXPECT_EQ(OrxUnregisterServer(&c), REGDB_E_READREGDB);
        // Compared after both write calls: neither may replace a file that it could not read, or
        // the user's remaining entries would be lost. The text must be identical byte for byte.
        EXPECT_EQ(file_text(), tc.text);
    }
}

// Damaged files of every shape: each lookup answers with a registry error or a
// result, never a crash (the sanitizer builds check the memory accesses).
TEST_F(Registry, DamagedFilesNeverCrash) {
    const CLSID c = test_clsid(0x75);
    ASSERT_EQ(register_class(c, u"Orlivex.Damaged", u"/opt/a b/lib.so", u" Both "), S_OK);
    const std::string good = file_text();
    // The fixed seed makes each run damage the file in the same ways, so a failure can be
    // repeated.
    std::mt19937 random(20240601);
    for (int round = 0; round < 200; ++round) {
        std::string text = good;
        const int edits = 1 + static_cast<int>(random() % 4);
        // The emptiness check protects the modulo below, because earlier edits can delete the
        // whole text and a remainder by zero is undefined.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = random() % text.size();
            // The literal spells out 19 bytes and its terminating zero is the twentieth, so
            // indexes 0 to 19 are all in range. Zero appears twice and is therefore drawn twice as
            // often. The set favours characters with a meaning in the format, plus two bytes that
            // are not valid UTF-8 on their own. Change the 20 together with the literal.
            const char byte = "\\x[]=\n\r\t\0{}-#;A7 \xff\x80"[random() % 20];
            switch (random() % 3) {
                case 0:
                    text[at] = byte;
                    break;
                case 1:
                    text.insert(at, 1, byte);
                    break;
                default:
                    // Removes 1 to 8 bytes. Near the end the string class shortens the count to
                    // what is left, so no extra bounds check is needed.
                    text.erase(at, 1 + random() % 8);
                    break;
            }
        }
        write_file(text);
        SCOPED_TRACE(text);
        const HRESULT q = query(c).hr;
        // Which of the three comes back depends on the damage: an edit inside a value may leave
        // the file readable, one in the identifier may hide the class, others make the file
        // corrupt.
        EXPECT_TRUE(q == S_OK || q == REGDB_E_CLASSNOTREG || q == REGDB_E_READREGDB) << q;
        CLSID found{};
        const HRESULT p = CLSIDFromProgID(u"Orlivex.Damaged", &found);
        EXPECT_TRUE(p == S_OK || p == REGDB_E_CLASSNOTREG || p == REGDB_E_READREGDB) << p;
    }
}

TEST_F(Registry, UnreadableAndUnwritableLocations) {
    const CLSID c = test_clsid(80);
    // The registry's name is taken by a directory.
    std::filesystem::create_directories(path_);
    EXPECT_EQ(query(c).hr, REGDB_E_READREGDB);
    EXPECT_NE(take_error_description().find(widen(path_)), std::u16string::npos);
    // A registration reads the existing registry before it writes, so the directory in the way
    // shows up as a read error and not as a write error.
    EXPECT_EQ(register_class(c, nullptr, u"/x.so"), REGDB_E_READREGDB);

    // Its directory would have to stand where a file is: reads find nothing, writes fail.
    const std::string blocked = (root_ / "plain-file" / "registry").string();
    std::ofstream((root_ / "plain-file").string()) << "x";
    ::setenv("ORLIVEX_REGISTRY", blocked.c_str(), 1);
    EXPECT_EQ(query(c).hr, REGDB_E_CLASSNOTREG);
    EXPECT_EQ(register_class(c, nullptr, u"/x.so"), REGDB_E_WRITEREGDB);
    EXPECT_NE(take_error_description().find(widen(blocked)), std::u16string::npos);
}

TEST_F(Registry, NewDataDirectoryIsPrivate) {
    ASSERT_EQ(register_class(test_clsid(90), nullptr, u"/x.so"), S_OK);
    struct stat st {};
    ASSERT_EQ(::stat(std::filesystem::path(path_).parent_path().c_str(), &st), 0);
    // The mask keeps the permission bits. 0700 gives the owner full access and leaves group and
    // others none.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Writers lock a separate file beside the registry, and it stays after the write.
    EXPECT_TRUE(std::filesystem::exists(path_ + ".lock"));
}

// A writer killed between creating its temporary file and renaming it leaves
// the file behind; the next write removes it under the lock (no live writer
// can own one then) and leaves every other file alone.
TEST_F(Registry, WriteRemovesTemporaryFilesOfAKilledWriter) {
    // This first registration creates the directory that the child needs, and it puts a real entry
    // in the registry that has to survive the cleanup.
    ASSERT_EQ(register_class(test_clsid(95), nullptr, u"/x.so"), S_OK);
    const std::filesystem::path dir = std::filesystem::path(path_).parent_path();
    // A real writer's death: a child makes its temporary file as a write does,
    // puts half a registry in it and is killed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string temp = path_ + ".tmp.XXXXXX";
        const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
        // The 25 bytes are the 19 of the first line with its newline plus the 6 of "[class". The
        // child kills itself only after the file exists and holds data; otherwise it exits with 1
        // and the signal check in the parent fails. _exit keeps the child from running the
        // parent's test teardown.
        if (fd >= 0 && ::write(fd, "ORLIVEX-REGISTRY 1\n[class", 25) > 0) ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::vector<std::string> left;
    // The prefix ends in a dot, so the registry and its lock file are not collected. The random
    // suffix chosen in the child is unknown here and has to be read from the directory.
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("registry.tmp.", 0) == 0)
            left.push_back(e.path().filename().string());
    ASSERT_EQ(left.size(), 1u) << "the killed writer left no temporary file";

    // The flag tells whether the next write must remove the file. Removal takes this registry's
    // own name, ".tmp." and exactly six letters or digits: "a1B2c3" qualifies, "note" is too
    // short, "a1B2c3d" too long, and "a1-2c3" contains a hyphen.
    const std::pair<const char*, bool> others[] = {
        {"registry.tmp.a1B2c3", true},  // another writer that died the same way
        {"registry.tmp.note", false},   // not a temporary file's name
        {"registry.tmp.a1B2c3d", false}, {"registry.tmp.a1-2c3", false},
        {"registry.tmpa1B2c3", false},   {"other.tmp.a1B2c3", false},  // another file's
        {"registry.bak", false},
    };
    for (const auto& [name, stale] : others) std::ofstream((dir / name).string()) << "x";

    ASSERT_EQ(register_class(test_clsid(96), nullptr, u"/y.so"), S_OK);
    EXPECT_FALSE(std::filesystem::exists(dir / left[0])) << left[0];
    for (const auto& [name, stale] : others)
        EXPECT_EQ(std::filesystem::exists(dir / name), !stale) << name;
    EXPECT_EQ(query(test_clsid(95)).hr, S_OK);
    EXPECT_EQ(query(test_clsid(96)).hr, S_OK);
}

// Many writers at once: every registration must survive the others' rewrites.
class ConcurrentRegistry : public registry_testing::TempRegistry,
                           public ::testing::WithParamInterface<const char*> {};

// Names are built from single characters, so the digit in the library name limits this to at most
// 10 writers.
constexpr int kWriters = 4;
constexpr int kClassesPerWriter = 25;

// Returns a count and leaves the assertions to the caller, because a failed expectation inside a
// child process would not reach the parent's test result.
int register_share(int writer) {
    int failures = 0;
    for (int i = 0; i < kClassesPerWriter; ++i) {
        // Blocks of 1000 keep the writers' numbers apart as long as each registers at most 1000
        // classes. Writer 2 with i = 3 gives 2003, registered as class 3003 once the caller's 1000
        // is added.
        const auto n = static_cast<std::uint32_t>(writer * 1000 + i);
        // Every ProgID has to be unique, since a shared one would move to the class registered
        // last. The two final letters encode i in base 26: writer 1 with i = 24 gives
        // "Orlivex.ConcurrentBya".
        const std::u16string progid = u"Orlivex.Concurrent" + std::u16string(1, u'A' + writer) +
                                      std::u16string(1, u'a' + i % 26) +
                                      std::u16string(1, u'a' + i / 26);
        const std::u16string library = u"/lib/writer" + std::u16string(1, u'0' + writer) + u".so";
        if (ConcurrentRegistry::register_class(ConcurrentRegistry::test_clsid(1000 + n),
                                               progid.c_str(), library.c_str()) != S_OK)
            ++failures;
    }
    return failures;
}

TEST_P(ConcurrentRegistry, LosesNoRegistration) {
    const std::string mode = GetParam();
    if (mode == "threads") {
        std::vector<std::thread> threads;
        threads.reserve(kWriters);
        std::atomic<int> failures{0};
        for (int w = 0; w < kWriters; ++w)
            threads.emplace_back([w, &failures] { failures += register_share(w); });
        // All threads have to be joined before failures is read, and before it goes out of scope,
        // since they hold a reference to it.
        for (auto& t : threads) t.join();
        EXPECT_EQ(failures, 0);
    } else {
        std::vector<pid_t> children;
        for (int w = 0; w < kWriters; ++w) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            // The exit status is the child's way to report. _exit also stops it from returning
            // into the loop, where it would fork writers of its own and later run the fixture's
            // teardown.
            if (pid == 0) ::_exit(register_share(w) == 0 ? 0 : 1);
            children.push_back(pid);
        }
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
    }
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kClassesPerWriter; ++i) {
            // Repeats the numbering of register_share; the two formulas have to change together.
            const CLSID c = test_clsid(1000 + static_cast<std::uint32_t>(w * 1000 + i));
            const Query q = query(c);
            ASSERT_EQ(q.hr, S_OK) << "writer " << w << " class " << i;
            EXPECT_EQ(q.library, u"/lib/writer" + std::u16string(1, u'0' + w) + u".so");
        }
    }
    // The lookups above prove that nothing is missing, and the total of 4 * 25 = 100 proves that
    // nothing was added or written twice.
    EXPECT_EQ(count_of(file_text(), "\n[class "), kWriters * kClassesPerWriter);
}

INSTANTIATE_TEST_SUITE_P(Writers, ConcurrentRegistry, ::testing::Values("threads", "processes"),
                         [](const auto& info) { return std::string(info.param); });

// The runtime reads its location itself; it must agree with the settings of the support library.
TEST_F(Registry, PathAgreesWithTheSettings) {
    struct Case {
        const char* name;
        const char* registry;
        const char* xdg;
        const char* home;
        std::string expected;
    };
    // The rows go down the order of precedence: the explicit file, then XDG_DATA_HOME, then HOME,
    // then the current directory. An empty string means set but empty, which has to behave like
    // unset.
    const Case cases[] = {
        {"explicit file", "/srv/reg/file", "/xdg", "/home/u", "/srv/reg/file"},
        {"XDG data home", nullptr, "/xdg", "/home/u", "/xdg/orlivex/registry"},
        {"empty setting falls back", "", "", "/home/u", "/home/u/.local/share/orlivex/registry"},
        {"home only", nullptr, nullptr, "/home/u", "/home/u/.local/share/orlivex/registry"},
        {"nothing set", nullptr, nullptr, nullptr, "./.local/share/orlivex/registry"},
    };
    // A null value removes the variable and an empty one sets it to nothing, so the table can
    // express both states.
    auto set = [](const char* name, const char* value) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        set("ORLIVEX_REGISTRY", tc.registry);
        set("XDG_DATA_HOME", tc.xdg);
        set("HOME", tc.home);
        automation::Bstr path;
        ASSERT_EQ(OrxRegistryPath(path.put()), S_OK);
        EXPECT_EQ(narrow(path.view()), tc.expected);
        EXPECT_EQ(automation::settings::registry_path(), tc.expected);
    }
}

// A package installs a system registration in the XDG data dirs; lookups read it
// after the user's registry, which wins, and never write it.
class SystemRegistration : public registry_testing::TempRegistry {
  protected:
    // The variable for an explicit registry has to be unset, because while it is set the system
    // registrations are not read at all. The user's registry then follows from XDG_DATA_HOME, and
    // user_ spells out that path for the checks.
    void SetUp() override {
        TempRegistry::SetUp();
        ::unsetenv("ORLIVEX_REGISTRY");
        ::setenv("XDG_DATA_HOME", (root_ / "home").c_str(), 1);
        user_ = (root_ / "home" / "orlivex" / "registry").string();
        first_ = root_ / "first";
        // The search list built from these two has four entries: the first directory with a
        // trailing slash, a relative one, an empty one and the second directory. Only the two
        // absolute ones may be searched.
        second_ = root_ / "second";
        // A relative entry and a trailing slash, as users write them.
        const std::string dirs = first_.string() + "/:relative/dir::" + second_.string();
        ::setenv("XDG_DATA_DIRS", dirs.c_str(), 1);
    }
    // Writes the file directly, since registration touches only the user's registry. The version
    // line is added here, so callers pass just the sections; an earlier file in the same directory
    // is replaced.
    static void write_system(const std::filesystem::path& dir, const std::string& sections) {
        std::filesystem::create_directories(dir / "orlivex");
        std::ofstream(dir / "orlivex" / "registry", std::ios::binary) << "orlivex-registry 1\n"
                                                                      << sections;
    }
    // Values go into the text unescaped, so callers must pass plain ones without newlines,
    // backslashes or blanks at the ends.
    static std::string section(const CLSID& c, const std::string& progid, const std::string& lib) {
        const std::u16string id = guid_text(c);
        return "[class " + narrow(id) + "]\nprogid=" + progid + "\nlibrary=" + lib + "\n";
    }
    // The text form has 38 characters: 32 hex digits, 4 hyphens and 2 braces. The buffer needs one
    // more for the terminator, which the returned string leaves out.
    static std::u16string guid_text(const CLSID& c) {
        OLECHAR buf[39];
        StringFromGUID2(c, buf, 39);
        return std::u16string(buf, 38);
    }
    // Returns the class and hands out the HRESULT through hr, which must not be null. The class
    // starts zeroed, so a lookup that writes nothing cannot yield leftover stack data.
    static CLSID progid_class(const char16_t* progid, HRESULT* hr) {
        CLSID c{};
        *hr = CLSIDFromProgID(progid, &c);
        return c;
    }

    registry_testing::SavedEnv saved_dirs_{"XDG_DATA_DIRS"};
    std::string user_;
    std::filesystem::path first_, second_;
};

TEST_F(SystemRegistration, UserRegistryWinsThenTheDataDirsInOrder) {
    const CLSID only_second = test_clsid(0x90), in_both = test_clsid(0x91),
                user_too = test_clsid(0x92);
    // Each class is placed to test one step of the order. in_both has a different library in each
    // directory, and user_too differs between the first directory and the user's registry, so the
    // library returned tells which file answered.
    write_system(first_, section(in_both, "Sys.Both", "/first/both.so") +
                             section(user_too, "Sys.User", "/first/user.so"));
    write_system(second_, section(only_second, "Sys.Second", "/second/only.so") +
                              section(in_both, "Sys.Both", "/second/both.so"));
    ASSERT_EQ(register_class(user_too, u"Sys.User", u"/home/mine.so"), S_OK);

    struct Case {
        const char* name;
        CLSID clsid;
        const char16_t* progid;
        std::u16string library;
    };
    const Case cases[] = {
        {"only in the second data dir", only_second, u"Sys.Second", u"/second/only.so"},
        {"the first data dir before the second", in_both, u"Sys.Both", u"/first/both.so"},
        {"the user's registry before the data dirs", user_too, u"Sys.User", u"/home/mine.so"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const Query q = query(tc.clsid);
        ASSERT_EQ(q.hr, S_OK) << narrow(take_error_description());
        EXPECT_EQ(q.library, tc.library);
        // Starts as a failure, so S_OK below can come only from the lookup. It is checked in a
        // statement of its own, after the call that fills it.
        HRESULT hr = E_FAIL;
        EXPECT_EQ(progid_class(tc.progid, &hr), tc.clsid);
        EXPECT_EQ(hr, S_OK);
    }

    // A ProgID the user gave another class is the user's, whatever the system says.
    const CLSID mine = test_clsid(0x93);
    ASSERT_EQ(register_class(mine, u"Sys.Both", u"/home/both.so"), S_OK);
    HRESULT hr = E_FAIL;
    // The ProgID now exists in three files with two different classes, and the user's has to win,
    // again regardless of letter case.
    EXPECT_EQ(progid_class(u"sys.both", &hr), mine);
}

TEST_F(SystemRegistration, IsNeverWrittenAndUnregisterLeavesIt) {
    const CLSID c = test_clsid(0x94);
    write_system(second_, section(c, "Sys.Kept", "/second/kept.so"));
    // Taken before any call into the runtime. Comparing it at the end also catches a rewrite with
    // identical contents, which the library checks would miss.
    const auto before = std::filesystem::last_write_time(second_ / "orlivex" / "registry");
    EXPECT_EQ(OrxUnregisterServer(&c), S_FALSE);
    EXPECT_FALSE(std::filesystem::exists(user_)) << "no user registry is created for nothing";
    EXPECT_EQ(query(c).library, u"/second/kept.so");
    // Registering writes the user's file only; unregistering it uncovers the system entry.
    ASSERT_EQ(register_class(c, u"Sys.Kept", u"/home/kept.so"), S_OK);
    EXPECT_TRUE(std::filesystem::exists(user_));
    EXPECT_EQ(query(c).library, u"/home/kept.so");
    EXPECT_EQ(OrxUnregisterServer(&c), S_OK);
    // Unregistering removed the user's entry alone, so the search goes on to the data directories
    // again and finds the one it had been covering.
    EXPECT_EQ(query(c).library, u"/second/kept.so");
    EXPECT_EQ(std::filesystem::last_write_time(second_ / "orlivex" / "registry"), before);
}

TEST_F(SystemRegistration, AnExplicitRegistryIsTheOnlyOneRead) {
    const CLSID c = test_clsid(0x95);
    write_system(first_, section(c, "Sys.Hidden", "/first/hidden.so"));
    // Makes sure the class is visible before the setting changes; without this, the failure below
    // could have another cause.
    ASSERT_EQ(query(c).hr, S_OK);
    ::setenv("ORLIVEX_REGISTRY", path_.c_str(), 1);
    EXPECT_EQ(query(c).hr, REGDB_E_CLASSNOTREG);
    HRESULT hr = S_OK;
    progid_class(u"Sys.Hidden", &hr);
    EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);
    const std::string why = narrow(take_error_description());
    EXPECT_NE(why.find(path_), std::string::npos) << why;
    // The message may list only files that were really searched, so the hidden system directory
    // must not appear in it.
    EXPECT_EQ(why.find(first_.string()), std::string::npos) << why;
}

TEST_F(SystemRegistration, NotRegisteredNamesEveryFileSearchedInOrder) {
    struct Case {
        const char* name;
        std::optional<std::string> dirs;
        std::vector<std::string> files;  // after the user's registry
    };
    const Case cases[] = {
        {"the data dirs given",
         std::nullopt,
         {(first_ / "orlivex/registry").string(), (second_ / "orlivex/registry").string()}},
        {"unset: the XDG default",
         "",
         {"/usr/local/share/orlivex/registry", "/usr/share/orlivex/registry"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // dirs serves as a flag: holding a value, whatever its text, it removes the variable, and
        // nullopt keeps the list from SetUp. The default row searches the real system directories
        // of the host, so this test class must not be registered there.
        if (tc.dirs) ::unsetenv("XDG_DATA_DIRS");
        const CLSID c = test_clsid(0x96);
        ASSERT_EQ(query(c).hr, REGDB_E_CLASSNOTREG);
        const std::string why = narrow(take_error_description());
        std::string expected = user_;
        // Builds the list in search order, for example "U, F/orlivex/registry, S/orlivex/registry"
        // for a user file U and directories F and S. Matching it as one string checks the order
        // and the separators, not just the presence of each path.
        for (const auto& f : tc.files) expected += ", " + f;
        EXPECT_NE(why.find("is not registered in " + expected), std::string::npos) << why;
    }
}

TEST_F(SystemRegistration, ACorruptSystemFileIsReportedByName) {
    const CLSID c = test_clsid(0x97);
    write_system(first_, "[class {not-a-guid}]\n");
    ASSERT_EQ(register_class(c, u"Sys.Fine", u"/home/fine.so"), S_OK);
    EXPECT_EQ(query(c).hr, S_OK) << "the user's entry answers before the broken file is read";
    // This class is in no registry, so its lookup has to go past the user's file and reach the
    // broken one. The error must then name that file and not the user's.
    const CLSID other = test_clsid(0x98);
    EXPECT_EQ(query(other).hr, REGDB_E_READREGDB);
    const std::string why = narrow(take_error_description());
    EXPECT_NE(why.find((first_ / "orlivex" / "registry").string()), std::string::npos) << why;
}

}  // namespace
