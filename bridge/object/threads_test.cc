// Threads: eight threads, each with its own Bridge objects, run the whole
// login-upload-download cycle against one test server a hundred times each,
// at the same time, through the real binary interface. Each thread logs in
// under its own merchant id, and the server's replies carry it back, so a
// reply or a state field that crossed from one thread to another shows. The
// ThreadSanitizer build of ./run test runs this test (ctest -R Threads).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "abi_test_support.h"
#include "automation/oleauto.h"
#include "automation/raii.h"
#include "automation/text.h"
#include "orlivex/bridge.h"
#include "test_http_server.h"

namespace {

using abi_test::get_class_object;
using abi_test::u16;
using abi_test::u8;
using automation::Bstr;
using automation::ComPtr;
using automation::Variant;
using http::testing::RecordedRequest;
using http::testing::Reply;
using http::testing::TestHttpServer;
using orlivex::_Recordset;

constexpr int kThreads = 8;
constexpr int kCycles = 100;

// The merchant id at the end of a request's path (before any query).
std::string merchant_of(const std::string& target, const std::string& piece) {
    const auto at = target.find(piece);
    if (at == std::string::npos) return {};
    const auto start = at + piece.size();
    return target.substr(start, target.find('?', start) - start);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Answers by path: a login succeeds and sets a cookie; an upload is counted
// (the number of CUSTOMER records it holds); a download gives three orders
// whose MERCH is the merchant id of the URL.
Reply answer(const RecordedRequest& r) {
    if (r.target.find("/api/xml/login/") != std::string::npos) {
        Reply reply = Reply::ok("<REPLY><COUNT>1</COUNT></REPLY>");
        reply.headers.emplace_back("Set-Cookie",
                                   "sid=" + merchant_of(r.target, "/api/xml/login/") + "; Path=/");
        return reply;
    }
    if (r.target.find("/api/xml/upload/") != std::string::npos)
        return Reply::ok("<REPLY><COUNT>" + std::to_string(occurrences(r.body, "<CUSTOMER>")) +
                         "</COUNT></REPLY>");
    const std::string merch = merchant_of(r.target, "/api/xml/download/");
    std::string body = "<ORDERS>";
    for (int i = 0; i < 3; ++i)
        body += "<ORDER><ID>" + std::to_string(i) + "</ID><MERCH>" + merch + "</MERCH></ORDER>";
    return Reply::ok(body + "</ORDERS>");
}

// Two customers of 13 text columns, open on the first.
ComPtr<_Recordset> customers(const std::string& tag) {
    return abi_test::customers(2, [&](int row, int c) {
        return u16(tag + "-" + std::to_string(row) + "-" + std::to_string(c));
    });
}

// One cycle on a new object; returns what went wrong, or "" when all was right.
std::string cycle(IClassFactory* factory, const std::string& base, const std::string& merchant) {
    ComPtr<_Bridge> bridge;
    if (factory->CreateInstance(nullptr, IID__Bridge, bridge.put_void()) != S_OK)
        return "CreateInstance";
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (abi_test::login(bridge.get(), u"clerk", u"pw", u16(merchant), base, u"ACME", &ok) != S_OK ||
        ok != VARIANT_TRUE)
        return "Login";
    Bstr got_merchant;
    bridge->get_strmerchant(got_merchant.put());
    if (u8(got_merchant.view()) != merchant) return "strmerchant holds " + u8(got_merchant.view());

    ComPtr<_Recordset> rs = customers(merchant);
    SHORT count = 0;
    if (bridge->SyncCustomers(rs.get(), &count) != S_OK || count != 2)
        return "SyncCustomers gave " + std::to_string(count);

    ComPtr<_Recordset> orders;
    if (bridge->getOrders(orders.put()) != S_OK || !orders) return "getOrders";
    LONG records = 0;
    orders->get_RecordCount(&records);
    if (records != 3) return "getOrders gave " + std::to_string(records) + " records";
    ComPtr<recordset::Fields> fields;
    orders->get_Fields(fields.put());
    ComPtr<recordset::Field> field;
    Variant column = Variant::from(u"MERCH");
    fields->get_Item(column.get(), field.put());
    Variant value;
    if (!field || field->get_Value(value.put()) != S_OK || value.vt() != VT_BSTR ||
        u8(automation::bstr_view(value.get().bstrVal)) != merchant)
        return "an order of another merchant";
    VARIANT_BOOL has = VARIANT_FALSE;
    bridge->get_hasOrder(&has);
    if (has != VARIANT_TRUE) return "hasOrder";
    return {};
}

TEST(Threads, EightThreadsRunTheFullCycleAHundredTimesEach) {
    auto get = get_class_object();
    ASSERT_NE(get, nullptr) << dlerror();
    const auto dir =
        std::filesystem::temp_directory_path() / ("orlivex-threads-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("ORLIVEX_DRIVE_C", (dir / "drive_c").c_str(), 1);

    TestHttpServer server(answer);
    const std::string base = server.url("/");
    std::atomic<int> done{0};
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ComPtr<IClassFactory> factory;  // each thread its own factory and objects
            if (get(CLSID_Bridge, IID_IClassFactory, factory.put_void()) != S_OK) {
                failures[t] = "DllGetClassObject";
                return;
            }
            const std::string merchant = "M" + std::to_string(t);
            for (int i = 0; i < kCycles && failures[t].empty(); ++i) {
                failures[t] = cycle(factory.get(), base, merchant);
                if (!failures[t].empty())
                    failures[t] += " (cycle " + std::to_string(i) + ")";
                else
                    ++done;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
    EXPECT_EQ(done.load(), kThreads * kCycles);
    EXPECT_EQ(server.request_count(), static_cast<std::size_t>(3 * kThreads * kCycles));
    // Each upload carried its own thread's rows.
    for (const auto& r : server.requests()) {
        if (r.target.find("/api/xml/upload/") == std::string::npos) continue;
        const std::string merch = merchant_of(r.target, "/api/xml/upload/");
        EXPECT_EQ(occurrences(r.body, "<CUSTID>" + merch + "-"), 2u) << r.target;
    }
    // The diagnostic file is whole: one of the replies, not a mixture.
    const std::filesystem::path file = dir / "drive_c" / "xml.xml";
    ASSERT_TRUE(std::filesystem::exists(file));
    RecordedRequest download;
    download.target = "/api/xml/download/M0";
    // The reply as serialised: the same markup, then CR LF.
    EXPECT_EQ(std::filesystem::file_size(file), answer(download).body.size() + 2);
    unsetenv("ORLIVEX_DRIVE_C");
    std::filesystem::remove_all(dir);
}

}  // namespace
