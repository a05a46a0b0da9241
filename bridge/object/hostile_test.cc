// Hostile replies and hostile hosts, through the real binary interface
// (libbridge.so loaded with dlopen).
//
// Replies: each row is a reply a server (or something posing as one) may
// send, with the outcome of Login, an upload (SyncCustomers) and a download
// (getOrders): the documented result or a clear error, never a crash,
// a hang or a leak (the sanitizer and valgrind runs of this suite).
// Hosts: every member through Invoke with wrong counts, wrong types, null
// pointers and empty or Null recordsets, and host recordsets that fail at
// each operation in turn.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "abi_test_support.h"
#include "automation/error.h"
#include "automation/oleauto.h"
#include "automation/raii.h"
#include "automation/text.h"
#include "orlivex/bridge.h"
#include "test_http_server.h"

namespace {

using automation::Bstr;
using automation::ComPtr;
using automation::Variant;
using http::testing::RecordedRequest;
using http::testing::Reply;
using http::testing::TestHttpServer;
using orlivex::_Recordset;
namespace errors = automation::errors;
using abi_test::create_bridge;
using abi_test::field_text;
using abi_test::kSanitized;
using abi_test::last_error_description;
using abi_test::library_handle;
using abi_test::Op;
using abi_test::op_name;
using abi_test::op_of;
using abi_test::u16;
using abi_test::u8;

// The million-node rows run at a tenth of their size under the sanitizers.
constexpr int kMillion = kSanitized ? 100000 : 1000000;

constexpr HRESULT kOverflow = automation::hresult_from_error_number(errors::kOverflow);
constexpr HRESULT kObjectNotSet = automation::hresult_from_error_number(errors::kObjectNotSet);
constexpr HRESULT kObjectClosed = automation::hresult_from_error_number(errors::kObjectClosed);

// A host recordset of 13 text columns holding `values` in its one row.
ComPtr<_Recordset> customers(const std::vector<std::u16string>& values = {}) {
    return abi_test::customers(1, [&](int, int c) {
        return static_cast<std::size_t>(c) < values.size() ? values[c] : std::u16string(u"v");
    });
}

// Every value of every record, "name=value" per line, from the first record on.
std::string dump(_Recordset* rs) {
    std::string out;
    ComPtr<recordset::Fields> fields;
    rs->get_Fields(fields.put());
    LONG columns = 0;
    fields->get_Count(&columns);
    rs->MoveFirst();
    VARIANT_BOOL eof = VARIANT_FALSE;
    while (rs->get_EOF(&eof) == S_OK && eof == VARIANT_FALSE) {
        for (LONG c = 0; c < columns; ++c) {
            ComPtr<recordset::Field> field;
            Variant index = Variant::from_i4(c);
            fields->get_Item(index.get(), field.put());
            Bstr name;
            field->get_Name(name.put());
            Variant value;
            field->get_Value(value.put());
            out += u8(name.view()) + "=" +
                   (value.vt() == VT_BSTR ? u8(automation::bstr_view(value.get().bstrVal))
                                          : "<null>") +
                   "\n";
        }
        rs->MoveNext();
    }
    rs->MoveFirst();
    return out;
}

struct Outcome {
    HRESULT hr = E_FAIL;
    int value = 0;  // Login: the Boolean; upload: the count; download: records, -1 for none
    ComPtr<_Recordset> rs;
    std::string description;
};

Outcome run(_Bridge* bridge, Op op, const std::string& base, std::u16string_view user = u"clerk") {
    Outcome out;
    if (op == Op::login) {
        VARIANT_BOOL result = 7;
        out.hr = abi_test::login(bridge, user, u"pw", u"M1", base, u"ACME", &result);
        out.value = result;
    } else {
        abi_test::set_logged_in(bridge, base);
        if (op == Op::upload) {
            ComPtr<_Recordset> rs = customers();
            SHORT count = 1234;
            out.hr = bridge->SyncCustomers(rs.get(), &count);
            out.value = count;
        } else {
            out.hr = bridge->getOrders(out.rs.put());
            out.value = -1;
            if (out.hr == S_OK && out.rs) {
                LONG n = -1;
                out.rs->get_RecordCount(&n);
                out.value = n;
            }
        }
    }
    if (FAILED(out.hr)) out.description = last_error_description();
    return out;
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    out.reserve(s.size() * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class Hostile : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(library_handle(), nullptr) << dlerror();
        dir_ = std::filesystem::temp_directory_path() /
               ("orlivex-hostile-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        setenv("ORLIVEX_DRIVE_C", (dir_ / "drive_c").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ORLIVEX_DRIVE_C");
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path diagnostic_file() const { return dir_ / "drive_c" / "xml.xml"; }
    std::filesystem::path dir_;
};

// ---- Hostile replies -----------------------------------------------------

struct Expect {
    HRESULT hr;
    int value = 0;
};

struct ReplyRow {
    const char* name;
    std::function<std::string(Op)> body;
    std::string content_type;
    Expect login, upload, download;
    // Download only: a column and the text its first record must hold.
    std::u16string column = {};
    std::function<bool(const std::string&)> value_ok = {};
};

TEST_F(Hostile, Replies) {
    const std::string nest_open = repeat("<a>", kMillion), nest_close = repeat("</a>", kMillion);
    // The deepest a reply may nest: the count (or the value) at depth 5000.
    const std::string deepest_open = repeat("<a>", 4999), deepest_close = repeat("</a>", 4999);
    const std::string value_open = repeat("<a>", 4997), value_close = repeat("</a>", 4997);
    const std::string bomb =
        "<!DOCTYPE R [<!ENTITY a \"aaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c "
        "\"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
        "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e "
        "\"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
        "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g "
        "\"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
        "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\"><!ENTITY i "
        "\"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">]>";
    const std::string quadratic = "<!DOCTYPE R [<!ENTITY q \"" + std::string(20000, 'q') + "\">]>";
    const std::string q_refs = repeat("&q;", 20000);  // 400 MB if expanded
    const std::string ten_mb_nines(10u << 20, '9');
    const std::string ten_mb_zeros(10u << 20, '0');
    auto count_body = [](Op op, const std::string& inside_r) {
        return op == Op::login    ? "<R>" + inside_r + "<COUNT>1</COUNT></R>"
               : op == Op::upload ? "<R>" + inside_r + "<COUNT>7</COUNT></R>"
                                  : "<ORDERS><ORDER><ID>1</ID></ORDER>" + inside_r + "</ORDERS>";
    };
    // One element with `n` attributes named `prefix` + index: checked pair by
    // pair, they took the parser time growing with the square of their count.
    auto attributes = [](std::size_t n, const std::string& prefix, const std::string& value) {
        std::string s = "<X";
        for (std::size_t i = 0; i < n; ++i)
            s.append(" ")
                .append(prefix)
                .append(std::to_string(i))
                .append("=\"")
                .append(value)
                .append("\"");
        return s + "/>";
    };
    const std::string many_attributes = attributes(200000, "a", "1");
    const std::string many_declarations = attributes(100000, "xmlns:p", "u:");
    const std::string external_entity = "<!DOCTYPE R [<!ENTITY e SYSTEM \"/etc/hostname\">]>";
    static constexpr char16_t kUtf16WithNul[] = u"\uFEFF<R><COUNT>1</COUNT><M>a\0b</M></R>";
    const std::u16string utf16_with_nul(kUtf16WithNul, std::size(kUtf16WithNul) - 1);
    const std::string utf16_nul_bytes(reinterpret_cast<const char*>(utf16_with_nul.data()),
                                      (utf16_with_nul.size() + 0) * 2);

    // A reply whose declaration names `encoding`, a NAME of `text` (in it) beside the count.
    auto declared = [](Op op, const std::string& encoding, const std::string& text) {
        const std::string head = "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>";
        if (op == Op::download)
            return head + "<ORDERS><ORDER><ID>1</ID><NAME>" + text + "</NAME></ORDER></ORDERS>";
        return head + "<R><NAME>" + text + "</NAME><COUNT>" + (op == Op::login ? "1" : "7") +
               "</COUNT></R>";
    };
    const ReplyRow rows[] = {
        // Deeper than 5000 elements a reply does not parse, and is taken as such.
        {"nesting a million deep, the count at the bottom",
         [&](Op op) {
             if (op == Op::download)
                 return "<ORDERS><ORDER><DEEP>" + nest_open + "deep text" + nest_close +
                        "</DEEP></ORDER></ORDERS>";
             return nest_open + (op == Op::login ? "<COUNT>1</COUNT>" : "<COUNT>7</COUNT>") +
                    nest_close;
         },
         "text/xml",
         {S_OK, VARIANT_FALSE},
         {S_OK, 0},
         {S_OK, -1}},
        {"nesting 5000 deep, the count at the bottom",
         [&](Op op) {
             if (op == Op::download)
                 return "<ORDERS><ORDER><DEEP>" + value_open + "deep text" + value_close +
                        "</DEEP></ORDER></ORDERS>";
             return deepest_open + (op == Op::login ? "<COUNT>1</COUNT>" : "<COUNT>7</COUNT>") +
                    deepest_close;
         },
         "text/xml",
         {S_OK, VARIANT_TRUE},
         {S_OK, 7},
         {S_OK, 1},
         u"DEEP",
         [](const std::string& v) { return v == "deep text"; }},
        // More attributes on one element than the parser takes (a reply's
        // records carry none): no parse, at once.
        {"one element with 200,000 attributes (2.3 MB)",
         [&](Op op) { return count_body(op, many_attributes); },
         "text/xml",
         {S_OK, VARIANT_FALSE},
         {S_OK, 0},
         {S_OK, -1}},
        {"one element with 100,000 namespace declarations",
         [&](Op op) { return count_body(op, many_declarations); },
         "text/xml",
         {S_OK, VARIANT_FALSE},
         {S_OK, 0},
         {S_OK, -1}},
        // An attribute value that refers to an external entity is not XML.
        {"external entity in an attribute value",
         [&](Op op) { return external_entity + count_body(op, "<X v=\"&e;\"/>"); },
         "text/xml",
         {S_OK, VARIANT_FALSE},
         {S_OK, 0},
         {S_OK, -1}},
        {"entity bomb (ten to the eighth expansions)",
         [&](Op op) { return bomb + count_body(op, "<X>&i;</X>"); },
         "text/xml",
         {S_OK, VARIANT_FALSE},
         {S_OK, 0},
         {S_OK, -1}},
        {"one large entity referenced twenty thousand times",
         [&](Op op) { return quadratic + count_body(op, "<X>" + q_refs + "</X>"); },
         "text/xml",
         {S_OK, VARIANT_FALSE},
         {S_OK, 0},
         {S_OK, -1}},
        {"a million sibling records",
         [&](Op op) {
             if (op == Op::download) {
                 std::string body = "<ORDERS>";
                 body.reserve(static_cast<std::size_t>(kMillion) * 30);
                 for (int i = 0; i < kMillion; ++i)
                     body += "<ORDER><ID>" + std::to_string(i) + "</ID></ORDER>";
                 return body + "</ORDERS>";
             }
             return count_body(op, repeat("<P>x</P>", kMillion));
         },
         "text/xml",
         {S_OK, VARIANT_TRUE},
         {S_OK, 7},
         {S_OK, kMillion},
         u"ID",
         [](const std::string& v) { return v == "0"; }},
        {"a NUL byte in a text",
         [&](Op op) { return count_body(op, std::string("<M>a\0b</M>", 10)); },
         "text/xml",
         {S_OK, VARIANT_FALSE},
         {S_OK, 0},
         {S_OK, -1}},
        {"a NUL byte in a name",
         [&](Op op) { return count_body(op, std::string("<M\0N>x</M\0N>", 12)); },
         "text/xml",
         {S_OK, VARIANT_FALSE},
         {S_OK, 0},
         {S_OK, -1}},
        {"a NUL byte after the document",
         [&](Op op) { return count_body(op, "") + std::string(1, '\0'); },
         "text/xml",
         {S_OK, VARIANT_FALSE},
         {S_OK, 0},
         {S_OK, -1}},
        {"NUL as a character reference",
         [&](Op op) { return count_body(op, "<M>&#0;</M>"); },
         "text/xml",
         {S_OK, VARIANT_FALSE},
         {S_OK, 0},
         {S_OK, -1}},
        {"U+0000 in a UTF-16 reply",
         // NOLINTNEXTLINE(performance-no-automatic-move): a copy for each request
         [&](Op) { return utf16_nul_bytes; },
         "text/xml; charset=utf-16",
         {S_OK, VARIANT_FALSE},
         {S_OK, 0},
         {S_OK, -1}},
        {"a count of 10 MB of nines",
         [&](Op op) {
             return op == Op::download
                        ? "<ORDERS><ORDER><COUNT>" + ten_mb_nines + "</COUNT></ORDER></ORDERS>"
                        : "<R><COUNT>" + ten_mb_nines + "</COUNT></R>";
         },
         "text/xml",
         {S_OK, VARIANT_FALSE},
         {kOverflow},
         {S_OK, 1},
         u"COUNT",
         [&](const std::string& v) { return v == ten_mb_nines; }},
        // A declaration names the encoding, the Content-Type none: any that
        // libxml2 reads is read from the bytes, as ISO-8859-1 always was.
        {"declared windows-1252, no charset",
         [&](Op op) { return declared(op, "windows-1252", "Caf\xE9 \x80\x9C"); },
         "text/xml",
         {S_OK, VARIANT_TRUE},
         {S_OK, 7},
         {S_OK, 1},
         u"NAME",
         [](const std::string& v) { return v == "Caf\xC3\xA9 \xE2\x82\xAC\xC5\x93"; }},
        {"declared windows-1251, no charset",
         [&](Op op) { return declared(op, "windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2"); },
         "text/xml",
         {S_OK, VARIANT_TRUE},
         {S_OK, 7},
         {S_OK, 1},
         u"NAME",
         [](const std::string& v) {
             return v == "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
         }},
        {"a count of 10 MB of zeros, then 7",
         [&](Op) { return "<R><COUNT>" + ten_mb_zeros + "7</COUNT></R>"; },
         "text/xml",
         {S_OK, VARIANT_FALSE},
         {S_OK, 7},
         {S_OK, -1}},
    };
    for (const ReplyRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::cout << row.name << "\n";
        TestHttpServer server([&](const RecordedRequest& r) {
            return Reply::ok(row.body(op_of(r)), row.content_type);
        });
        const Expect expect[] = {row.login, row.upload, row.download};
        const Op ops[] = {Op::login, Op::upload, Op::download};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(op_name(ops[i]));
            ComPtr<_Bridge> bridge = create_bridge();
            ASSERT_TRUE(bridge);
            const auto start = std::chrono::steady_clock::now();
            Outcome got = run(bridge.get(), ops[i], server.url("/"));
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            std::cout << "  " << op_name(ops[i]) << ": hr 0x" << std::hex << got.hr << std::dec
                      << " value " << got.value << " (" << ms.count() << " ms)"
                      << (got.description.empty() ? "" : " " + got.description.substr(0, 120))
                      << "\n";
            EXPECT_EQ(got.hr, expect[i].hr) << got.description;
            if (SUCCEEDED(got.hr) && got.hr == expect[i].hr) {
                EXPECT_EQ(got.value, expect[i].value);
            }
            if (ops[i] == Op::download && row.value_ok && got.rs) {
                EXPECT_TRUE(row.value_ok(field_text(got.rs.get(), row.column)));
            }
        }
    }
}

// An external entity, an external parameter entity or an external DTD names
// a local file: the file is never read. Its content would supply a COUNT of
// "1" and a secret; neither appears in any result, file or error.
TEST_F(Hostile, ExternalEntitiesNameALocalFileThatIsNeverRead) {
    const std::string secret = "TOPSECRET-" + std::to_string(getpid());
    const std::filesystem::path file = dir_ / "secret.xml";
    std::ofstream(file) << "<COUNT>1</COUNT><ORDER><ID>" << secret << "</ID></ORDER>";
    const std::string uri = "file://" + file.string();
    struct Case {
        const char* name;
        std::string body;
        Expect login, upload, download;
    };
    const Case cases[] = {
        {"external general entity in content",
         "<!DOCTYPE R [<!ENTITY x SYSTEM \"" + uri + "\">]><R><ORDER><ID>&x;</ID></ORDER>&x;</R>",
         {kObjectNotSet},
         {kObjectNotSet},
         {S_OK, 1}},
        {"external parameter entity",
         "<!DOCTYPE R [<!ENTITY % p SYSTEM \"" + uri + "\"> %p;]><R><ORDER><ID>2</ID></ORDER></R>",
         {kObjectNotSet},
         {kObjectNotSet},
         {S_OK, 1}},
        {"external DTD subset",
         "<!DOCTYPE R SYSTEM \"" + uri + "\"><R><ORDER><ID>3</ID></ORDER></R>",
         {kObjectNotSet},
         {kObjectNotSet},
         {S_OK, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server([&](const RecordedRequest&) { return Reply::ok(c.body); });
        const Expect expect[] = {c.login, c.upload, c.download};
        const Op ops[] = {Op::login, Op::upload, Op::download};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(op_name(ops[i]));
            std::filesystem::remove(diagnostic_file());
            ComPtr<_Bridge> bridge = create_bridge();
            Outcome got = run(bridge.get(), ops[i], server.url("/"));
            EXPECT_EQ(got.hr, expect[i].hr) << got.description;
            if (SUCCEEDED(got.hr)) {
                EXPECT_EQ(got.value, expect[i].value);
            }
            EXPECT_EQ(got.description.find(secret), std::string::npos);
            if (got.rs) {
                EXPECT_EQ(dump(got.rs.get()).find(secret), std::string::npos);
            }
            if (ops[i] == Op::download) {
                ASSERT_TRUE(std::filesystem::exists(diagnostic_file()));
                EXPECT_EQ(read_file(diagnostic_file()).find(secret), std::string::npos);
            }
        }
    }
}

// Names and texts with every class of character that XML allows, those
// outside the Basic Multilingual Plane included, come through a download
// whole, and go out in an upload and a login so that the server reads them back.
TEST_F(Hostile, EveryXmlCharacterClassInNamesAndTexts) {
    // Text: tab, LF, CR, the markup characters, ASCII, Latin-1, the rest of
    // the BMP below the surrogates, the private use area, U+FFFD, and the
    // supplementary planes up to U+10FFFF.
    const std::u16string text =
        u"\t\n\r <>&\"' ~\u0080\u00FF\u0100\u07FF\u0800\uD7FF\uE000\uFDD0\uFFFD"
        u"\U00010000\U0001F600\U0010FFFF";
    // Names: start characters from letters of several scripts, then name characters.
    const std::u16string names[] = {u"_:a-z.0",
                                    u"\u00C0\u00D6\u00D8\u00F6\u00F8\u0131",
                                    u"\u0391\u03C9\u0300\u00B7",
                                    u"\u0410\u044F",
                                    u"\u4E00\u9FA5",
                                    u"\uAC00\uD7A3",
                                    u"\u05D0\u0627\u0905"};
    // As the server writes it, and as a request carries it: CR as a character
    // reference (a raw CR would read as LF), LF as CR LF, the markup characters escaped.
    std::string wire_text;
    {
        std::u16string rest = text;
        std::string out;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            const char16_t c = rest[i];
            if (c == u'\r')
                out += "&#13;";
            else if (c == u'\n')
                out += "\r\n";
            else if (c == u'<')
                out += "&lt;";
            else if (c == u'>')
                out += "&gt;";
            else if (c == u'&')
                out += "&amp;";
            else if (c >= 0xD800 && c <= 0xDBFF) {
                out += u8(rest.substr(i, 2));
                ++i;
            } else {
                out += u8(std::u16string(1, c));
            }
        }
        wire_text = out;
    }
    std::string order = "<ORDERS><ORDER>";
    for (const auto& name : names)
        order += "<" + u8(name) + ">" + wire_text + "</" + u8(name) + ">";
    order += "</ORDER></ORDERS>";
    TestHttpServer server([&](const RecordedRequest& r) {
        const Op op = op_of(r);
        return Reply::ok(op == Op::download ? order : "<R><COUNT>1</COUNT></R>");
    });

    ComPtr<_Bridge> bridge = create_bridge();
    Outcome down = run(bridge.get(), Op::download, server.url("/"));
    ASSERT_EQ(down.hr, S_OK) << down.description;
    ASSERT_EQ(down.value, 1);
    // A downloaded value is the element's text: its leading white space trimmed.
    const std::u16string downloaded = text.substr(text.find(u'<'));
    for (const auto& name : names) {
        SCOPED_TRACE(u8(name));
        EXPECT_EQ(field_text(down.rs.get(), name), u8(downloaded));
    }

    // Up: the text as every column of a customer, and as the user name of a login.
    ComPtr<_Recordset> rs = customers(std::vector<std::u16string>(13, text));
    SHORT count = 0;
    ASSERT_EQ(bridge->SyncCustomers(rs.get(), &count), S_OK) << last_error_description();
    EXPECT_EQ(count, 1);
    Outcome login = run(bridge.get(), Op::login, server.url("/"), text);
    ASSERT_EQ(login.hr, S_OK) << login.description;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[1].body.find("<CUSTID>" + wire_text + "</CUSTID>"), std::string::npos)
        << requests[1].body;
    EXPECT_NE(requests[2].body.find("<USER>" + wire_text + "</USER>"), std::string::npos)
        << requests[2].body;

    // Names outside the Basic Multilingual Plane: the parser follows
    // the name rules of XML 1.0 before its fifth edition, which have none, so
    // such a reply does not parse; it is taken as a reply that does not parse.
    TestHttpServer other([](const RecordedRequest&) {
        return Reply::ok("<ORDERS><ORDER><\xF0\x90\x80\x80>x</\xF0\x90\x80\x80></ORDER></ORDERS>");
    });
    Outcome outside = run(bridge.get(), Op::download, other.url("/"));
    EXPECT_EQ(outside.hr, S_OK);
    EXPECT_EQ(outside.value, -1);
}

// What the library writes: the orders reply as the diagnostic file in the
// drive directory, and nothing else, in none of the places it could reach
// (home, data home, working directory); the password is in no file.
TEST_F(Hostile, WritesOnlyTheDiagnosticFileInTheDriveDirectory) {
    const std::filesystem::path home = dir_ / "home", data = dir_ / "data", cwd = dir_ / "cwd";
    for (const auto& d : {home, data, cwd}) std::filesystem::create_directories(d);
    const char* old_home_env = std::getenv("HOME");
    const std::string old_home = old_home_env ? old_home_env : "";
    const char* old_data = std::getenv("XDG_DATA_HOME");
    const std::string old_data_value = old_data ? old_data : "";
    const auto old_cwd = std::filesystem::current_path();
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    unsetenv("ORLIVEX_DRIVE_C");  // the default drive directory, under the data home
    std::filesystem::current_path(cwd);

    TestHttpServer server([](const RecordedRequest& r) {
        switch (op_of(r)) {
            case Op::login:
            case Op::upload:
                return Reply::ok("<R><COUNT>1</COUNT></R>");
            default:
                return Reply::ok("<R><ORDER><ID>1</ID></ORDER><PAYMENT><ID>2</ID></PAYMENT></R>");
        }
    });
    ComPtr<_Bridge> bridge = create_bridge();
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(abi_test::login(bridge.get(), u"clerk", u"pw-never-stored", u"M1", server.url("/"),
                              u"C", &ok),
              S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    ComPtr<_Recordset> rs = customers();
    SHORT n = 0;
    EXPECT_EQ(bridge->SyncCustomers(rs.get(), &n), S_OK);
    ComPtr<_Recordset> orders, payments;
    EXPECT_EQ(bridge->getOrders(orders.put()), S_OK);
    EXPECT_EQ(bridge->getPayments(payments.put()), S_OK);

    std::filesystem::current_path(old_cwd);
    setenv("HOME", old_home.c_str(), 1);
    if (old_data)
        setenv("XDG_DATA_HOME", old_data_value.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    setenv("ORLIVEX_DRIVE_C", (dir_ / "drive_c").c_str(), 1);

    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
        if (!e.is_regular_file()) continue;
        files.push_back(std::filesystem::relative(e.path(), dir_).string());
        EXPECT_EQ(read_file(e.path()).find("pw-never-stored"), std::string::npos) << e.path();
    }
    EXPECT_EQ(files, std::vector<std::string>{"data/orlivex/drive_c/xml.xml"});
}

// The server hands orders out once: when the diagnostic file cannot be
// written, getOrders still returns them, with hasOrder set, and no error.
// Causes: the drive directory's place holds a regular file; the process's
// file-size limit (ulimit -f) is below the copy, where writing it would end
// the process with SIGXFSZ.
TEST_F(Hostile, FailedDiagnosticSaveKeepsTheDeliveredOrders) {
    std::string reply = "<R>";
    std::string expected;
    for (int i = 1; i <= 300; ++i) {
        reply += "<ORDER><ID>" + std::to_string(i) + "</ID><NAME>order number " +
                 std::to_string(i) + "</NAME></ORDER>";
        expected += "ID=" + std::to_string(i) + "\nNAME=order number " + std::to_string(i) + "\n";
    }
    reply += "</R>";
    struct rlimit unlimited {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    struct Case {
        const char* name;
        std::function<void()> prepare;
        rlim_t file_size_limit;  // RLIM_INFINITY: as the process has it
    };
    const Case cases[] = {
        {"drive directory is a file",
         [&] {
             std::ofstream(dir_ / "not-a-directory") << "in the way";
             setenv("ORLIVEX_DRIVE_C", (dir_ / "not-a-directory").c_str(), 1);
         },
         RLIM_INFINITY},
        {"file-size limit below the copy",
         [&] { setenv("ORLIVEX_DRIVE_C", (dir_ / "drive_c").c_str(), 1); }, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        TestHttpServer server([&](const RecordedRequest&) { return Reply::ok(reply); });
        ComPtr<_Bridge> bridge = create_bridge();
        struct rlimit limited = unlimited;
        if (c.file_size_limit != RLIM_INFINITY) limited.rlim_cur = c.file_size_limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        const Outcome got = run(bridge.get(), Op::download, server.url("/"));
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
        EXPECT_EQ(got.hr, S_OK) << got.description;
        EXPECT_EQ(got.value, 300);
        ASSERT_TRUE(got.rs);
        EXPECT_EQ(dump(got.rs.get()), expected);
        VARIANT_BOOL has_order = VARIANT_FALSE;
        EXPECT_EQ(bridge->get_hasOrder(&has_order), S_OK);
        EXPECT_EQ(has_order, VARIANT_TRUE);
        EXPECT_EQ(server.request_count(), 1u);
    }
}

// ---- Hostile hosts ---------------------------------------------------------

// An IDispatch that is no recordset.
class Stranger final : public IDispatch {
  public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IDispatch) return E_NOINTERFACE;
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return DISP_E_MEMBERNOTFOUND;
    }
    ULONG refs = 1;
};

struct Member {
    const char* name;
    DISPID id;
    WORD flags;
    UINT params;  // declared parameters (a put: its value)
};
const Member kMembers[] = {
    {"loggedin get", 0x40030000, DISPATCH_PROPERTYGET, 0},
    {"loggedin put", 0x40030000, DISPATCH_PROPERTYPUT, 1},
    {"strmerchant get", 0x40030001, DISPATCH_PROPERTYGET, 0},
    {"strmerchant put", 0x40030001, DISPATCH_PROPERTYPUT, 1},
    {"strCompany get", 0x40030002, DISPATCH_PROPERTYGET, 0},
    {"strCompany put", 0x40030002, DISPATCH_PROPERTYPUT, 1},
    {"serverurl get", 0x40030003, DISPATCH_PROPERTYGET, 0},
    {"serverurl put", 0x40030003, DISPATCH_PROPERTYPUT, 1},
    {"hasOrder get", 0x40030004, DISPATCH_PROPERTYGET, 0},
    {"hasOrder put", 0x40030004, DISPATCH_PROPERTYPUT, 1},
    {"hasPayment get", 0x40030005, DISPATCH_PROPERTYGET, 0},
    {"hasPayment put", 0x40030005, DISPATCH_PROPERTYPUT, 1},
    {"Login", 0x60030000, DISPATCH_METHOD, 5},
    {"SyncCustomers", 0x60030001, DISPATCH_METHOD, 1},
    {"SyncStock", 0x60030002, DISPATCH_METHOD, 1},
    {"SyncPrice", 0x60030003, DISPATCH_METHOD, 1},
    {"SyncBills", 0x60030004, DISPATCH_METHOD, 1},
    {"getOrders", 0x60030005, DISPATCH_METHOD, 0},
    {"getPayments", 0x60030006, DISPATCH_METHOD, 0},
};

HRESULT invoke(_Bridge* b, const Member& m, std::vector<VARIANT>& args, bool with_result = true,
               EXCEPINFO* excep = nullptr) {
    DISPID put = DISPID_PROPERTYPUT;
    const bool is_put = m.flags == DISPATCH_PROPERTYPUT;
    DISPPARAMS params{args.empty() ? nullptr : args.data(),
                      is_put && !args.empty() ? &put : nullptr, static_cast<UINT>(args.size()),
                      is_put && !args.empty() ? 1u : 0u};
    Variant result;
    UINT arg_err = 0;
    return b->Invoke(m.id, IID_NULL, LOCALE_EN_US, m.flags, &params,
                     with_result ? result.put() : nullptr, excep, &arg_err);
}

void free_excepinfo(EXCEPINFO& e) {
    SysFreeString(e.bstrSource);
    SysFreeString(e.bstrDescription);
    SysFreeString(e.bstrHelpFile);
    e = EXCEPINFO{};
}

// One argument or one too many: every member refuses a count it does not take.
TEST_F(Hostile, EveryMemberRefusesWrongArgumentCounts) {
    ComPtr<_Bridge> bridge = create_bridge();
    ASSERT_TRUE(bridge);
    Bstr text(u"x");
    for (const Member& m : kMembers) {
        SCOPED_TRACE(m.name);
        for (UINT n : {m.params + 1, m.params + 3}) {
            std::vector<VARIANT> args(n);
            for (VARIANT& a : args) {
                VariantInit(&a);
                a.vt = VT_BSTR;
                a.bstrVal = text.get();  // borrowed
            }
            const HRESULT hr = invoke(bridge.get(), m, args);
            if (m.flags == DISPATCH_PROPERTYPUT) {
                // The value comes named; surplus positional arguments are refused.
                EXPECT_TRUE(hr == DISP_E_BADPARAMCOUNT || hr == DISP_E_NONAMEDARGS)
                    << std::hex << hr;
            } else {
                EXPECT_EQ(hr, DISP_E_BADPARAMCOUNT) << n;
            }
        }
        if (m.params > 0) {
            std::vector<VARIANT> args(m.params - 1);
            for (VARIANT& a : args) {
                VariantInit(&a);
                a.vt = VT_BSTR;
                a.bstrVal = text.get();
            }
            const HRESULT hr = invoke(bridge.get(), m, args);
            EXPECT_TRUE(hr == DISP_E_BADPARAMCOUNT || hr == DISP_E_PARAMNOTFOUND ||
                        hr == DISP_E_PARAMNOTOPTIONAL)
                << std::hex << hr;
        }
    }
    // Put without the named value, and a method called as a put.
    std::vector<VARIANT> one(1);
    VariantInit(&one[0]);
    DISPPARAMS unnamed{one.data(), nullptr, 1, 0};
    EXPECT_EQ(bridge->Invoke(0x40030001, IID_NULL, LOCALE_EN_US, DISPATCH_PROPERTYPUT, &unnamed,
                             nullptr, nullptr, nullptr),
              DISP_E_PARAMNOTFOUND);
    EXPECT_EQ(bridge->Invoke(0x60030005, IID_NULL, LOCALE_EN_US, DISPATCH_PROPERTYPUT, &unnamed,
                             nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
}

// Arguments of the wrong type: text where a recordset goes, an object that is
// no recordset, an object where text goes, Null where a Boolean goes. Each
// gives DISP_E_TYPEMISMATCH and touches nothing.
TEST_F(Hostile, EveryParameterRefusesWrongTypes) {
    ComPtr<_Bridge> bridge = create_bridge();
    ASSERT_TRUE(bridge);
    bridge->put_loggedin(VARIANT_TRUE);
    TestHttpServer server;  // nothing may reach it
    Bstr url(u16(server.url("/")));
    bridge->put_serverurl(url.get());
    Stranger stranger;
    Bstr text(u"not a recordset");
    auto bstr = [&] {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = text.get();
        return v;
    };
    auto object = [&] {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_DISPATCH;
        v.pdispVal = &stranger;
        return v;
    };
    auto null = [] {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_NULL;
        return v;
    };
    auto i4 = [] {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = 5;
        return v;
    };
    struct Case {
        const char* name;
        const Member& member;
        std::function<VARIANT()> value;
    };
    const Case cases[] = {
        {"SyncCustomers with text", kMembers[13], bstr},
        {"SyncCustomers with a stranger", kMembers[13], object},
        {"SyncCustomers with Null", kMembers[13], null},
        {"SyncCustomers with a number", kMembers[13], i4},
        {"SyncStock with text", kMembers[14], bstr},
        {"SyncPrice with a stranger", kMembers[15], object},
        {"SyncBills with Null", kMembers[16], null},
        {"SyncBills with a number", kMembers[16], i4},
        {"strCompany put with an object", kMembers[5], object},
        {"loggedin put with Null", kMembers[1], null},
        {"loggedin put with text", kMembers[1], bstr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VARIANT> args{c.value()};
        EXPECT_EQ(invoke(bridge.get(), c.member, args), DISP_E_TYPEMISMATCH);
        EXPECT_EQ(stranger.refs, 1u);
    }
    // Login with each of its five arguments in turn an object or Null.
    for (int bad = 0; bad < 5; ++bad) {
        for (const auto& make :
             {std::function<VARIANT()>(object), std::function<VARIANT()>(null)}) {
            SCOPED_TRACE(bad);
            std::vector<VARIANT> args{bstr(), bstr(), bstr(), bstr(), bstr()};
            args[static_cast<std::size_t>(bad)] = make();
            EXPECT_EQ(invoke(bridge.get(), kMembers[12], args), DISP_E_TYPEMISMATCH);
        }
    }
    EXPECT_EQ(stranger.refs, 1u);
    EXPECT_EQ(server.request_count(), 0u);
}

// Null out-pointers through the vtable give E_POINTER; through Invoke a null
// result is allowed and a null by-reference pointer is a type mismatch.
TEST_F(Hostile, NullPointersForResultsAndByReferenceStrings) {
    ComPtr<_Bridge> bridge = create_bridge();
    ASSERT_TRUE(bridge);
    EXPECT_EQ(bridge->get_loggedin(nullptr), E_POINTER);
    EXPECT_EQ(bridge->get_strmerchant(nullptr), E_POINTER);
    EXPECT_EQ(bridge->get_strCompany(nullptr), E_POINTER);
    EXPECT_EQ(bridge->get_serverurl(nullptr), E_POINTER);
    EXPECT_EQ(bridge->get_hasOrder(nullptr), E_POINTER);
    EXPECT_EQ(bridge->get_hasPayment(nullptr), E_POINTER);
    EXPECT_EQ(bridge->getOrders(nullptr), E_POINTER);
    EXPECT_EQ(bridge->getPayments(nullptr), E_POINTER);
    ComPtr<_Recordset> rs = customers();
    EXPECT_EQ(bridge->SyncCustomers(rs.get(), nullptr), E_POINTER);
    _Recordset* raw = rs.get();
    EXPECT_EQ(bridge->SyncStock(&raw, nullptr), E_POINTER);
    EXPECT_EQ(bridge->SyncPrice(&raw, nullptr), E_POINTER);
    EXPECT_EQ(bridge->SyncBills(&raw, nullptr), E_POINTER);
    Bstr s(u"x");
    BSTR b = s.get();
    VARIANT_BOOL result = 0;
    for (int missing = 0; missing < 5; ++missing) {
        SCOPED_TRACE(missing);
        BSTR* args[5] = {&b, &b, &b, &b, &b};
        args[missing] = nullptr;
        EXPECT_EQ(bridge->Login(args[0], args[1], args[2], args[3], args[4], &result), E_POINTER);
    }

    // Invoke with no result VARIANT: every get and method still runs.
    for (const Member& m : kMembers) {
        if (m.flags != DISPATCH_PROPERTYGET && m.params != 0) continue;
        SCOPED_TRACE(m.name);
        std::vector<VARIANT> none;
        EXPECT_EQ(invoke(bridge.get(), m, none, /*with_result=*/false), S_OK);
    }
    // Login by reference with a null pointer in each place.
    for (int bad = 0; bad < 5; ++bad) {
        SCOPED_TRACE(bad);
        BSTR slots[5] = {b, b, b, b, b};
        std::vector<VARIANT> args(5);
        for (int i = 0; i < 5; ++i) {
            VariantInit(&args[i]);
            args[i].vt = VT_BYREF | VT_BSTR;
            args[i].pbstrVal = i == bad ? nullptr : &slots[i];
        }
        EXPECT_EQ(invoke(bridge.get(), kMembers[12], args), DISP_E_TYPEMISMATCH);
    }
    // A null DISPPARAMS is no arguments; a null rgvarg with a count is refused.
    EXPECT_EQ(bridge->Invoke(0x40030000, IID_NULL, LOCALE_EN_US, DISPATCH_PROPERTYGET, nullptr,
                             nullptr, nullptr, nullptr),
              S_OK);
    DISPPARAMS broken{nullptr, nullptr, 5, 0};
    EXPECT_EQ(bridge->Invoke(0x60030000, IID_NULL, LOCALE_EN_US, DISPATCH_METHOD, &broken, nullptr,
                             nullptr, nullptr),
              E_INVALIDARG);
}

// Empty and Null in place of a recordset, by value and by reference, while
// logged in: Empty is no recordset (the by-value upload stands in a closed
// one: 3704; by reference: object not set), Null is a type mismatch.
TEST_F(Hostile, EmptyAndNullRecordsets) {
    TestHttpServer server;
    ComPtr<_Bridge> bridge = create_bridge();
    ASSERT_TRUE(bridge);
    bridge->put_loggedin(VARIANT_TRUE);
    Bstr url(u16(server.url("/")));
    bridge->put_serverurl(url.get());
    struct Case {
        const char* name;
        const Member& member;
        VARTYPE vt;
        bool by_reference;
        HRESULT hr;
        HRESULT scode;  // with DISP_E_EXCEPTION
    };
    const Case cases[] = {
        {"SyncCustomers Empty", kMembers[13], VT_EMPTY, false, DISP_E_EXCEPTION, kObjectClosed},
        {"SyncCustomers Null", kMembers[13], VT_NULL, false, DISP_E_TYPEMISMATCH, 0},
        {"SyncCustomers null object", kMembers[13], VT_DISPATCH, false, DISP_E_EXCEPTION,
         kObjectClosed},
        {"SyncStock Empty", kMembers[14], VT_EMPTY, false, DISP_E_EXCEPTION, kObjectNotSet},
        {"SyncPrice Null", kMembers[15], VT_NULL, false, DISP_E_TYPEMISMATCH, 0},
        {"SyncBills null object by reference", kMembers[16], VT_DISPATCH, true, DISP_E_EXCEPTION,
         kObjectNotSet},
        {"SyncStock Empty in a VARIANT by reference", kMembers[14], VT_VARIANT, true,
         DISP_E_EXCEPTION, kObjectNotSet},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VARIANT inner;
        VariantInit(&inner);
        IDispatch* null_object = nullptr;
        std::vector<VARIANT> args(1);
        VariantInit(&args[0]);
        if (c.vt == VT_VARIANT) {
            args[0].vt = VT_BYREF | VT_VARIANT;
            args[0].pvarVal = &inner;
        } else if (c.by_reference) {
            args[0].vt = VT_BYREF | c.vt;
            args[0].ppdispVal = &null_object;
        } else {
            args[0].vt = c.vt;
        }
        EXCEPINFO excep{};
        EXPECT_EQ(invoke(bridge.get(), c.member, args, true, &excep), c.hr);
        if (c.hr == DISP_E_EXCEPTION) {
            EXPECT_EQ(excep.scode, c.scode);
            EXPECT_NE(excep.bstrDescription, nullptr);
        }
        free_excepinfo(excep);
    }
    EXPECT_EQ(server.request_count(), 0u);
}

// A host recordset whose every operation can be made to fail: the Nth call
// (counted over _Recordset, Fields and Field) returns kHostFailure with the
// host's own error info. Reference counts are tracked across all three.
constexpr HRESULT kHostFailure =
    static_cast<HRESULT>(0x80040E21);  // a provider's "multiple-step" error

struct FailingHost {
    int calls = 0;
    int fail_at = 0;  // 0: never
    int rows = 2;
    int row = 0;
    std::atomic<long> refs{
        0};  // references held on all three objects together, beyond the test's own

    HRESULT tick() {
        ++calls;
        if (calls != fail_at) return S_OK;
        ComPtr<ICreateErrorInfo> create;
        if (CreateErrorInfo(create.put()) == S_OK) {
            create->SetDescription(const_cast<LPOLESTR>(u"the host's recordset failed"));
            ComPtr<IErrorInfo> info = create.query<IErrorInfo>(IID_IErrorInfo);
            SetErrorInfo(0, info.get());
        }
        return kHostFailure;
    }
};

template <class Base>
class Counted : public Base {
  public:
    explicit Counted(FailingHost& host) : host_(host) {}
    ULONG AddRef() override {
        ++host_.refs;
        return 2;
    }
    ULONG Release() override {
        --host_.refs;
        return 1;
    }
    HRESULT GetTypeInfoCount(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return DISP_E_MEMBERNOTFOUND;
    }

  protected:
    HRESULT query(REFIID riid, const IID& own, void** ppv) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IDispatch && riid != own) return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    FailingHost& host_;
};

class HostField final : public Counted<recordset::Field> {
  public:
    HostField(FailingHost& h, LONG column) : Counted(h), column_(column) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return query(riid, recordset::IID_Field, ppv);
    }
    HRESULT get_Name(BSTR* name) override {
        if (HRESULT hr = host_.tick(); FAILED(hr)) return hr;
        *name = SysAllocString(u"C");
        return S_OK;
    }
    HRESULT get_Type(LONG* type) override {
        *type = recordset::adVarWChar;
        return host_.tick();
    }
    HRESULT get_DefinedSize(LONG* size) override {
        *size = 50;
        return host_.tick();
    }
    HRESULT get_Attributes(LONG* a) override {
        *a = 0;
        return host_.tick();
    }
    HRESULT get_Value(VARIANT* value) override {
        VariantInit(value);
        if (HRESULT hr = host_.tick(); FAILED(hr)) return hr;
        const std::u16string text =
            u"r" + u16(std::to_string(host_.row)) + u"c" + u16(std::to_string(column_));
        value->vt = VT_BSTR;
        value->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return S_OK;
    }
    HRESULT put_Value(VARIANT) override { return host_.tick(); }

  private:
    LONG column_;
};

class HostFields final : public Counted<recordset::Fields> {
  public:
    explicit HostFields(FailingHost& h) : Counted(h) {
        for (LONG c = 0; c < 13; ++c) fields_.push_back(std::make_unique<HostField>(h, c));
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return query(riid, recordset::IID_Fields, ppv);
    }
    HRESULT get_Count(LONG* n) override {
        *n = 13;
        return host_.tick();
    }
    HRESULT get_Item(VARIANT index, recordset::Field** field) override {
        *field = nullptr;
        if (HRESULT hr = host_.tick(); FAILED(hr)) return hr;
        Variant i;
        if (VariantChangeType(i.put(), &index, 0, VT_I4) != S_OK || i.get().lVal < 0 ||
            i.get().lVal >= 13)
            return automation::hresult_from_error_number(errors::kItemNotFound);
        *field = fields_[static_cast<std::size_t>(i.get().lVal)].get();
        (*field)->AddRef();
        return S_OK;
    }
    HRESULT Append(BSTR, LONG, LONG, LONG, VARIANT) override { return host_.tick(); }

  private:
    std::vector<std::unique_ptr<HostField>> fields_;
};

class HostRecordset final : public Counted<_Recordset> {
  public:
    explicit HostRecordset(FailingHost& h) : Counted(h), fields_(h) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return query(riid, recordset::IID__Recordset, ppv);
    }
    HRESULT get_EOF(VARIANT_BOOL* eof) override {
        *eof = host_.row >= host_.rows ? VARIANT_TRUE : VARIANT_FALSE;
        return host_.tick();
    }
    HRESULT get_BOF(VARIANT_BOOL* bof) override {
        *bof = VARIANT_FALSE;
        return host_.tick();
    }
    HRESULT get_Fields(recordset::Fields** fields) override {
        *fields = nullptr;
        if (HRESULT hr = host_.tick(); FAILED(hr)) return hr;
        *fields = &fields_;
        fields_.AddRef();
        return S_OK;
    }
    HRESULT get_RecordCount(LONG* n) override {
        *n = host_.rows;
        return host_.tick();
    }
    HRESULT get_State(LONG* s) override {
        *s = recordset::adStateOpen;
        return host_.tick();
    }
    HRESULT MoveFirst() override { return move(0); }
    HRESULT MoveNext() override { return move(host_.row + 1); }
    HRESULT MovePrevious() override { return move(host_.row - 1); }
    HRESULT MoveLast() override { return move(host_.rows - 1); }
    HRESULT AddNew(VARIANT, VARIANT) override { return host_.tick(); }
    HRESULT Update(VARIANT, VARIANT) override { return host_.tick(); }
    HRESULT Open(VARIANT, VARIANT, LONG, LONG, LONG) override { return host_.tick(); }
    HRESULT Close() override { return host_.tick(); }

  private:
    HRESULT move(int to) {
        if (HRESULT hr = host_.tick(); FAILED(hr)) return hr;
        host_.row = to;
        return S_OK;
    }
    HostFields fields_;
};

// For each upload, the Nth recordset operation fails, for every N until the
// upload no longer reaches a failing call: the host's error comes back as the
// call's error with its description, nothing is sent once the walk failed,
// and every reference the upload took is given back.
TEST_F(Hostile, HostRecordsetFailingAtEachOperation) {
    TestHttpServer server(
        [](const RecordedRequest&) { return Reply::ok("<R><COUNT>2</COUNT></R>"); });
    ComPtr<_Bridge> bridge = create_bridge();
    ASSERT_TRUE(bridge);
    bridge->put_loggedin(VARIANT_TRUE);
    Bstr url(u16(server.url("/")));
    bridge->put_serverurl(url.get());
    using Upload = std::function<HRESULT(_Recordset*, SHORT*)>;
    const std::pair<const char*, Upload> uploads[] = {
        {"SyncCustomers", [&](_Recordset* rs, SHORT* n) { return bridge->SyncCustomers(rs, n); }},
        {"SyncStock", [&](_Recordset* rs, SHORT* n) { return bridge->SyncStock(&rs, n); }},
        {"SyncPrice", [&](_Recordset* rs, SHORT* n) { return bridge->SyncPrice(&rs, n); }},
        {"SyncBills", [&](_Recordset* rs, SHORT* n) { return bridge->SyncBills(&rs, n); }},
    };
    for (const auto& [name, upload] : uploads) {
        SCOPED_TRACE(name);
        int fail_at = 1;
        for (;; ++fail_at) {
            SCOPED_TRACE(fail_at);
            FailingHost host;
            host.fail_at = fail_at;
            HostRecordset rs(host);
            const std::size_t sent_before = server.request_count();
            SHORT count = 99;
            const HRESULT hr = upload(&rs, &count);
            EXPECT_EQ(host.refs.load(), 0) << "references not given back";
            if (host.calls < fail_at) {  // the upload made fewer calls: it ran to its end
                EXPECT_EQ(hr, S_OK) << last_error_description();
                EXPECT_EQ(count, 2);
                EXPECT_EQ(server.request_count(), sent_before + 1);
                break;
            }
            EXPECT_EQ(hr, kHostFailure);
            EXPECT_EQ(count, 99);  // no result written
            EXPECT_EQ(last_error_description(), "the host's recordset failed");
            EXPECT_EQ(server.request_count(), sent_before);  // the walk failed: nothing sent
        }
        EXPECT_GT(fail_at, 10);  // two rows were walked, column by column
    }
}

// ---- Unloading -------------------------------------------------------------

std::size_t open_sockets() {
    std::size_t n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 0;
    while (dirent* e = readdir(dir)) {
        struct stat st {};
        if (fstatat(dirfd(dir), e->d_name, &st, 0) == 0 && S_ISSOCK(st.st_mode)) ++n;
    }
    closedir(dir);
    return n;
}

// A host that unloads the library after using it: the connections that the
// HTTP layer kept open for reuse are closed, and nothing of it stays behind
// (the LeakSanitizer and valgrind runs check the memory).
TEST(HostileHost, UnloadingTheLibraryClosesItsConnections) {
    if (dlopen(ORLIVEX_BRIDGE_LIBRARY, RTLD_NOW | RTLD_NOLOAD)) {
        // Another test of this process holds the library: it cannot unload here.
        dlclose(dlopen(ORLIVEX_BRIDGE_LIBRARY, RTLD_NOW | RTLD_NOLOAD));
        GTEST_SKIP() << "libbridge.so is already loaded in this process";
    }
    TestHttpServer server(
        [](const RecordedRequest&) { return Reply::ok("<R><COUNT>1</COUNT></R>"); });
    const std::size_t sockets_before = open_sockets();
    void* handle = dlopen(ORLIVEX_BRIDGE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    {
        auto get = reinterpret_cast<PFN_DllGetClassObject>(dlsym(handle, "DllGetClassObject"));
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(get(CLSID_Bridge, IID_IClassFactory, factory.put_void()), S_OK);
        ComPtr<_Bridge> bridge;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID__Bridge, bridge.put_void()), S_OK);
        for (int i = 0; i < 3; ++i) {
            Outcome got = run(bridge.get(), Op::login, server.url("/"));
            ASSERT_EQ(got.hr, S_OK) << got.description;
        }
    }
    // A keep-alive connection is held open for the next request.
    EXPECT_GT(open_sockets(), sockets_before);
    auto can_unload = reinterpret_cast<PFN_DllCanUnloadNow>(dlsym(handle, "DllCanUnloadNow"));
    ASSERT_EQ(can_unload(), S_OK);
    ASSERT_EQ(dlclose(handle), 0);
    EXPECT_EQ(dlopen(ORLIVEX_BRIDGE_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "the library stayed loaded";
    // The client's end closes at once; the server's end closes when it sees that.
    std::size_t sockets_after = open_sockets();
    for (int i = 0; i < 100 && sockets_after > sockets_before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sockets_after = open_sockets();
    }
    EXPECT_EQ(sockets_after, sockets_before);
}

}  // namespace
