// The C host, built against an installed prefix and run as a subprocess
// against the scripted test HTTP server: it creates both classes by their
// programmatic identifiers, logs in, pushes three stock rows and prints the orders.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "cli_support.h"
#include "test_http_server.h"
#include "xml_records.h"

namespace {

using http::testing::RecordedRequest;
using http::testing::Reply;
using http::testing::TestHttpServer;

constexpr const char* kPassword = "c-host-Pa55";

using test_xml::records_of;

bool contains(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

class CHostTest : public ::testing::Test {
  protected:
    Reply answer(const RecordedRequest& r) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (contains(r.target, "/api/xml/login/"))
            return Reply::ok("<RESPONSE><COUNT>" + login_count_ + "</COUNT></RESPONSE>");
        if (contains(r.target, "/api/xml/upload/"))
            return Reply::ok("<RESPONSE><COUNT>" + std::to_string(records_of(r.body).size()) +
                             "</COUNT></RESPONSE>");
        if (contains(r.target, "type=svchdll"))
            return Reply::ok(
                "<ORDERS><ORDER><ORDERNO>1001</ORDERNO><CUSTID>C001</CUSTID><NOTE>Cr\xC3\xA8me</"
                "NOTE>"
                "</ORDER><ORDER><ORDERNO>1002</ORDERNO><CUSTID>C002</CUSTID></ORDER></ORDERS>");
        return Reply::ok("<RESPONSE/>");
    }

    cli_test::Result run_host() {
        cli_test::Command c;
        c.argv = {"/bin/sh",
                  std::string(ORLIVEX_SOURCE_DIR) + "/tests/hosts/c_host.sh",
                  ORLIVEX_BINARY_DIR,
                  ORLIVEX_SOURCE_DIR,
                  dir_.path().string(),
                  server_.url("/")};
        c.env = cli_test::clean_environment();
        c.env["ORLIVEX_REGISTRY"] = (dir_ / "registry").string();
        c.env["ORLIVEX_DRIVE_C"] = (dir_ / "drive").string();
        c.env["ORLIVEX_PASSWORD"] = kPassword;
        c.env["CMAKE"] = ORLIVEX_CMAKE_COMMAND;
        c.env["CMAKE_GENERATOR"] = ORLIVEX_CMAKE_GENERATOR;
        c.env["CMAKE_MAKE_PROGRAM"] = ORLIVEX_CMAKE_MAKE_PROGRAM;
        c.env["CC"] = ORLIVEX_C_COMPILER;
        c.env["CFLAGS"] = ORLIVEX_EXAMPLE_C_FLAGS;
        c.timeout = std::chrono::minutes(5);
        return cli_test::run(c);
    }

    std::vector<RecordedRequest> requests_to(const std::string& path) const {
        std::vector<RecordedRequest> out;
        for (auto& r : server_.requests())
            if (contains(r.target, path)) out.push_back(r);
        return out;
    }

    cli_test::TempDir dir_;
    std::mutex mutex_;
    std::string login_count_ = "1";
    // Declared last, so the mutex and the login count its handler uses are constructed before it
    // and destroyed after it.
    TestHttpServer server_{[this](const RecordedRequest& r) { return answer(r); }};
};

TEST_F(CHostTest, BuildsAgainstTheInstalledPrefixPushesStockAndPrintsOrders) {
    const cli_test::Result r = run_host();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "logged in\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "stock: sent 3 items, the server counted 3\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "order: ORDERNO=1001 CUSTID=C001 NOTE=Cr\xC3\xA8me\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "order: ORDERNO=1002 CUSTID=C002 NOTE=(null)\n")) << r.out;

    const auto logins = requests_to("/api/xml/login/");
    ASSERT_EQ(logins.size(), 1u);
    const auto uploads = requests_to("/api/xml/upload/");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].target, "/api/xml/upload/M100");
    const auto records = records_of(uploads[0].body);
    ASSERT_EQ(records.size(), 3u);
    // The rows as the host put them in, text converted by the recordset's column types.
    struct Expected {
        std::size_t row, column;
        std::string name, text;
    };
    for (const Expected& e : {Expected{0, 0, "ICODE", "X100"}, Expected{0, 7, "QTY", "250"},
                              Expected{1, 4, "MRP", "0.2"},
                              Expected{2, 1, "NAME",
                                       "Washer \xC3\xB8"
                                       "6"},
                              Expected{2, 2, "MAKE",
                                       "Br\xC3\xBC"
                                       "der"}}) {
        SCOPED_TRACE(e.name);
        ASSERT_GT(records[e.row].fields.size(), e.column);
        EXPECT_EQ(records[e.row].fields[e.column],
                  (std::pair<std::string, std::string>{e.name, e.text}));
    }
    EXPECT_EQ(requests_to("type=svchdll").size(), 1u);
}

TEST_F(CHostTest, ReportsARefusedLoginWithItsOwnExitStatus) {
    // Must be set before the host runs, since the login reply is built from it.
    login_count_ = "0";
    const cli_test::Result r = run_host();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "the server refused the login")) << r.err;
    // A refused login must stop the host before it sends stock.
    EXPECT_TRUE(requests_to("/api/xml/upload/").empty());
}

}  // namespace
