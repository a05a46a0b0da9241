// The protocol logic without HTTP: sessions against a controlled clock, the all-or-nothing
// upload, company scoping of downloads and seed files.
#include "service.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "seed.h"
#include "xml.h"

namespace sandbox {
namespace {

// Escapes its arguments, so credentials may hold markup characters, unlike in the two builders
// below.
std::string login_doc(const std::string& user, const std::string& password,
                      const std::string& merchant) {
    return "<ENVELOPE><REQUEST><LOGIN><USER>" + xml_escape(user) + "</USER><PASSWORD>" +
           xml_escape(password) + "</PASSWORD><MERCH>" + xml_escape(merchant) +
           "</MERCH></LOGIN></REQUEST></ENVELOPE>";
}

// Inserts its arguments as they are, so a caller must pass text that is already valid XML content.
std::string customer(const std::string& id, const std::string& name, const std::string& merch,
                     const std::string& comp = "CO") {
    return "<CUSTOMER><CUSTID>" + id + "</CUSTID><NAME>" + name + "</NAME><MERCH>" + merch +
           "</MERCH><COMP>" + comp + "</COMP></CUSTOMER>";
}

// Unescaped as well: a company "A&B" has to be passed as "A&amp;B".
std::string get_orders(const std::string& merch, const std::string& company) {
    return "<REQUEST><GETORDERS><MERCH>" + merch + "</MERCH><COMPANY>" + company +
           "</COMPANY></GETORDERS></REQUEST>";
}

// The token of a Set-Cookie value "sandbox_session=TOKEN; ...".
std::string token_of(const Reply& r) {
    const std::string prefix = std::string(kSessionCookie) + "=";
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(r.set_cookie.rfind(prefix, 0), 0u) << r.set_cookie;
    // The prefix has 16 characters. In "sandbox_session=abc; Path=/" the semicolon is at index 19,
    // so 19 - 16 = 3 characters are taken.
    return r.set_cookie.substr(prefix.size(), r.set_cookie.find(';') - prefix.size());
}

int count_of(const Reply& r) {
    const XmlParse p = parse_xml(r.body);
    EXPECT_TRUE(p.ok) << r.body;
    const XmlElement* c = p.root.child("COUNT");
    // A reply without COUNT, such as a successful download, gives -1 and so cannot pass for COUNT
    // 0.
    return c ? std::stoi(c->text) : -1;
}

// Keeps document order but skips records that lack the value, so the result can be shorter than
// the record list.
std::vector<std::string> record_texts(const Reply& r, const std::string& value) {
    const XmlParse p = parse_xml(r.body);
    EXPECT_TRUE(p.ok) << r.body;
    std::vector<std::string> out;
    for (const XmlElement& rec : p.root.children) {
        if (const XmlElement* v = rec.child(value)) out.push_back(v->text);
    }
    return out;
}

// Gives each test its own database file, a Service on it and a clock that moves only when the test
// changes now_. Both accounts share user name and password, so the merchant alone tells their
// sessions apart.
class SandboxService : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep tests running in parallel apart. The directory is removed
        // first because a reused process id could meet leftovers.
        dir_ = std::filesystem::temp_directory_path() /
               ("sandbox_service_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        store_ = std::make_unique<Store>((dir_ / "s.db").string());
        store_->put_account("shop", "admin", hash_password("right"));
        store_->put_account("other", "admin", hash_password("right"));
        // The lambda reads the fixture's now_ on each call, so adding to now_ takes effect at the
        // service's next look at the clock.
        service_ = std::make_unique<Service>(*store_, kTtl, [this] { return now_; });
    }
    void TearDown() override {
        // The service refers to the store, so it goes first; the store goes before its files are
        // deleted.
        service_.reset();
        store_.reset();
        std::filesystem::remove_all(dir_);
    }

    std::string login(const std::string& merchant = "shop") {
        const Reply r = service_->login(merchant, login_doc("admin", "right", merchant), {});
        EXPECT_EQ(count_of(r), 1) << r.body;
        return token_of(r);
    }

    // Reads through a second connection, so it sees what the store has committed, not state it
    // holds in memory. Returns -1 when the query gives no row, which no count(*) can be.
    std::int64_t scalar(const std::string& sql) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open((dir_ / "s.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        std::int64_t v = -1;
        if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        return v;
    }

    static constexpr std::int64_t kTtl = 100;
    std::int64_t now_ = 1'000'000;
    std::filesystem::path dir_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<Service> service_;
};

TEST_F(SandboxService, ASessionLivesTtlSecondsAfterItsLastUse) {
    const std::vector<std::string> token{login()};
    // Login at 1000000 sets the expiry to 1000100. At 1000099 the session is live and renewed to
    // 1000199; at 1000198 it is renewed to 1000298.
    now_ += kTtl - 1;
    // COUNT is 0 for an accepted empty upload as well as for a refusal, so the following lines
    // test the status.
    EXPECT_EQ(count_of(service_->upload("shop", "<REQUEST/>", token)), 0);
    EXPECT_EQ(service_->upload("shop", "<REQUEST/>", token).status, 200);  // renewed
    now_ += kTtl - 1;
    EXPECT_EQ(service_->upload("shop", "<REQUEST/>", token).status, 200);
    // Lands exactly on the expiry 1000298: a session is already dead in the second it expires.
    now_ += kTtl;
    const Reply expired =
        service_->upload("shop", "<REQUEST>" + customer("C1", "n", "shop") + "</REQUEST>", token);
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(count_of(expired), 0);
    // The refused request carried a valid record, so an empty table shows that the refusal came
    // before storing.
    EXPECT_EQ(scalar("SELECT count(*) FROM customers"), 0);
}

TEST_F(SandboxService, ASessionServesOnlyItsOwnMerchant) {
    // The token is live, so the 401 replies below come from the merchant comparison and not from
    // expiry.
    const std::vector<std::string> token{login("other")};
    const Reply r =
        service_->upload("shop", "<REQUEST>" + customer("C1", "n", "shop") + "</REQUEST>", token);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(count_of(r), 0);
    EXPECT_EQ(service_->download("shop", "svchdll", "CO", get_orders("shop", "CO"), token).status,
              401);
}

TEST_F(SandboxService, LoginEndsTheSessionItIsSentWith) {
    const std::vector<std::string> old_token{login()};
    // A failed login presented with the old cookie logs it out and clears the cookie.
    const Reply failed = service_->login("shop", login_doc("admin", "wrong", "shop"), old_token);
    EXPECT_EQ(count_of(failed), 0);
    EXPECT_NE(failed.set_cookie.find("Max-Age=0"), std::string::npos);
    // The old session is gone although the login that carried it failed: tokens are dropped before
    // the credentials are looked at.
    EXPECT_EQ(service_->upload("shop", "<REQUEST/>", old_token).status, 401);
}

TEST_F(SandboxService, ANewPasswordEndsTheOldSessions) {
    const std::vector<std::string> token{login()};
    // Replaces the account directly in the store, without telling the service, so ending the old
    // sessions has to happen there.
    store_->put_account("shop", "admin", hash_password("newer"));
    EXPECT_EQ(service_->upload("shop", "<REQUEST/>", token).status, 401);
    EXPECT_EQ(count_of(service_->login("shop", login_doc("admin", "right", "shop"), {})), 0);
    EXPECT_EQ(count_of(service_->login("shop", login_doc("admin", "newer", "shop"), {})), 1);
}

TEST_F(SandboxService, AnUploadWithOneBadRecordStoresNothing) {
    const std::vector<std::string> token{login()};
    // Each case puts one faulty record behind a good one, so a version that stored records as it
    // read them would leave C1 in the table.
    struct Case {
        const char* name;
        std::string second;
        const char* error_part;
    } cases[] = {
        {"other merchant", customer("C2", "n", "someone-else"), "MERCH 'someone-else'"},
        {"unknown child", "<CUSTOMER><CUSTID>C2</CUSTID><SHOE>9</SHOE></CUSTOMER>",
         "unexpected element SHOE"},
        {"no key", "<CUSTOMER><NAME>n</NAME></CUSTOMER>", "no CUSTID"},
        {"twice", "<CUSTOMER><CUSTID>C2</CUSTID><CUSTID>C3</CUSTID></CUSTOMER>",
         "CUSTID appears twice"},
        {"nested value", "<CUSTOMER><CUSTID><X>1</X></CUSTID></CUSTOMER>", "holds elements"},
        {"unknown record", "<ORDER><ORDERNO>1</ORDERNO></ORDER>", "record 2 (ORDER)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = service_->upload(
            "shop", "<REQUEST>" + customer("C1", "n", "shop") + c.second + "</REQUEST>", token);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(count_of(r), 0);
        const XmlParse p = parse_xml(r.body);
        ASSERT_NE(p.root.child("ERROR"), nullptr);
        // Matches part of the message, enough to show that the intended check refused the document
        // and not some other one.
        EXPECT_NE(p.root.child("ERROR")->text.find(c.error_part), std::string::npos)
            << p.root.child("ERROR")->text;
        EXPECT_EQ(scalar("SELECT count(*) FROM customers"), 0);
    }
}

TEST_F(SandboxService, RecordsAreKeptPerCompanyAndTheLatestWins) {
    const std::vector<std::string> token{login()};
    const Reply r = service_->upload(
        "shop",
        "<REQUEST>" + customer("C1", "first", "shop", "A") + customer("C1", "second", "shop", "A") +
            customer("C1", "other company", "shop", "B") + "</REQUEST>",
        token);
    // COUNT gives the records sent, not the rows kept: the two C1 records of company A end as one
    // row and B's makes the second.
    EXPECT_EQ(count_of(r), 3);
    EXPECT_EQ(scalar("SELECT count(*) FROM customers"), 2);
    EXPECT_EQ(scalar("SELECT count(*) FROM customers WHERE comp = 'A' AND name = 'second'"), 1);
}

TEST_F(SandboxService, DownloadsServeTheirCompanyAndRecordsForAnyCompany) {
    // The two orders for A get the numbers SO000001 and SO000002, and the one for any company gets
    // SO000003. The four of the other merchant must not show up in any reply.
    seed_generated(*store_, *find_download_kind_by_name("orders"), "shop", "A", 2);
    seed_generated(*store_, *find_download_kind_by_name("orders"), "shop", "", 1);
    seed_generated(*store_, *find_download_kind_by_name("orders"), "other", "", 4);
    const std::vector<std::string> token{login()};

    const Reply b = service_->download("shop", "svchdll", "B", get_orders("shop", "B"), token);
    EXPECT_EQ(record_texts(b, "ORDERNO"), (std::vector<std::string>{"SO000003"}));
    ASSERT_NE(b.delivery, nullptr);
    // Marks SO000003 delivered, so the download for A below no longer gets it although it is open
    // to any company.
    b.delivery->settle(true);
    const Reply a = service_->download("shop", "svchdll", "A", get_orders("shop", "A"), token);
    EXPECT_EQ(record_texts(a, "ORDERNO"), (std::vector<std::string>{"SO000001", "SO000002"}));
    ASSERT_NE(a.delivery, nullptr);
    a.delivery->settle(true);
    const Reply again = service_->download("shop", "svchdll", "A", get_orders("shop", "A"), token);
    EXPECT_EQ(again.body, "<ORDERS/>");
    EXPECT_EQ(again.delivery, nullptr);
    // The other merchant's orders also have an empty company, so this shows that the claims were
    // limited by merchant.
    EXPECT_EQ(
        scalar("SELECT count(*) FROM orders WHERE merchant = 'other' AND delivered_at IS NULL"), 4);
}

// A reply's records are held while it is sent: a second download meanwhile does not get them,
// and they are delivered only when the sender says the reply was written.
TEST_F(SandboxService, DownloadedRecordsWaitUntilTheirReplyIsWritten) {
    seed_generated(*store_, *find_download_kind_by_name("orders"), "shop", "", 3);
    const std::vector<std::string> token{login()};
    const auto download = [&] {
        return service_->download("shop", "svchdll", "", get_orders("shop", ""), token);
    };
    const auto delivered = [&] {
        // Counts committed delivery marks; records merely held by a reply do not appear here.
        return scalar("SELECT count(*) FROM orders WHERE delivered_at IS NOT NULL");
    };
    {
        // The scope ends this reply before the next part, so no hold of it can affect the later
        // downloads.
        const Reply sending = download();
        ASSERT_EQ(record_texts(sending, "ORDERNO").size(), 3u);
        EXPECT_EQ(download().body, "<ORDERS/>");  // held by the reply being sent
        sending.delivery->settle(false);          // the client went away
        EXPECT_EQ(delivered(), 0);
    }
    {
        // The closing brace destroys the reply and with it the last reference to its delivery,
        // whose destructor releases the records.
        const Reply dropped = download();  // never settled: destroyed as not written
        EXPECT_EQ(record_texts(dropped, "ORDERNO").size(), 3u);
    }
    EXPECT_EQ(delivered(), 0);
    const Reply last = download();
    ASSERT_EQ(record_texts(last, "ORDERNO").size(), 3u);
    last.delivery->settle(true);
    // The flag is already set by the successful first call, so this one cannot take the delivery
    // back.
    last.delivery->settle(false);  // the first word counts
    EXPECT_EQ(delivered(), 3);
    EXPECT_EQ(download().body, "<ORDERS/>");
}

// Each client address may fail a few logins, then gets 429 with a wait, without its password
// being checked; other addresses and, in time, the same one may log in.
TEST_F(SandboxService, FailedLoginsAreLimitedPerClientAddress) {
    // Allows three failures per address and gives one back after 10 seconds. A service of its own
    // keeps these limits away from the fixture's, while both share the store and the clock.
    Service limited(
        *store_, kTtl, [this] { return now_; }, LoginLimits{3, 10, 100});
    const auto attempt = [&](const std::string& password, const std::string& client) {
        return limited.login("shop", login_doc("admin", password, "shop"), {}, client);
    };
    // The attempt is charged and then given back, which is why three wrong ones still fit
    // afterwards.
    EXPECT_EQ(count_of(attempt("right", "10.0.0.1")), 1);  // a success costs nothing
    for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt("wrong", "10.0.0.1").status, 401) << i;
    // Uses the right password on purpose: a 429 here shows that the limiter answers before the
    // password is looked at.
    const Reply refused = attempt("right", "10.0.0.1");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(count_of(refused), 0);
    EXPECT_EQ(refused.retry_after, 10);
    // The request presented no session cookie, so there is none to clear.
    EXPECT_TRUE(refused.set_cookie.empty());
    EXPECT_EQ(count_of(attempt("right", "10.0.0.2")), 1);

    now_ += 4;
    // Four of the 10 seconds have passed, leaving 6. Asking while refused does not lengthen the
    // wait, as the login after those 6 seconds shows.
    EXPECT_EQ(attempt("right", "10.0.0.1").retry_after, 6);
    now_ += 6;
    EXPECT_EQ(count_of(attempt("right", "10.0.0.1")), 1);  // one attempt back, and given back
    // Uses up the one attempt that had come back, so the next is refused at once.
    EXPECT_EQ(attempt("wrong", "10.0.0.1").status, 401);
    EXPECT_EQ(attempt("wrong", "10.0.0.1").status, 429);
    // A malformed login is refused before any password is checked and costs nothing.
    now_ += 10;
    // One attempt is available again by now. If malformed documents were charged, the first of
    // these five would take it and the login below would get 429.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(limited.login("shop", "<ENVELOPE/>", {}, "10.0.0.1").status, 400) << i;
    }
    EXPECT_EQ(count_of(attempt("right", "10.0.0.1")), 1);
}

TEST(SandboxLoginLimiter, ForgetsAddressesThatOweNothingWhenItsTableIsFull) {
    // Two attempts per address, one back after 5 seconds, and room for three addresses.
    LoginLimiter limiter(LoginLimits{2, 5, 3});
    std::int64_t now = 100;
    EXPECT_EQ(limiter.take("a", now), 0);
    EXPECT_EQ(limiter.take("a", now), 0);
    EXPECT_EQ(limiter.take("b", now), 0);
    EXPECT_EQ(limiter.take("c", now), 0);
    // Before this `a` owes two attempts and `b` and `c` one each; afterwards `a` owes one and the
    // others nothing, so `d` can take a place of theirs.
    now += 5;  // b and c have their allowance back; a has one of two
    EXPECT_EQ(limiter.take("d", now), 0);
    EXPECT_EQ(limiter.take("a", now), 0);
    // Had `a` been dropped from the table, it would have started afresh with two attempts and this
    // second take would return 0.
    EXPECT_GT(limiter.take("a", now), 0);  // a was not forgotten
}

TEST(SandboxCheckSlots, AHolderBeyondTheBoundWaitsForARelease) {
    CheckSlots slots(2);
    slots.acquire();
    slots.acquire();
    std::atomic<bool> got{false};
    std::thread third([&] {
        slots.acquire();
        got = true;
        slots.release();
    });
    // Gives the third thread time to reach acquire. If it is slower than that, the check below
    // still holds, so a busy machine cannot make the test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got);  // both slots are held
    slots.release();
    // The join returns only after the third thread got its slot, which makes the check after it
    // certain; it also ends the thread's use of `slots` before that goes out of scope.
    third.join();
    EXPECT_TRUE(got);
    slots.release();
}

TEST_F(SandboxService, TheRequestsCompanyElementWinsOverTheQuery) {
    seed_generated(*store_, *find_download_kind_by_name("orders"), "shop", "A&B", 1);
    const std::vector<std::string> token{login()};
    // A host other than this library may put the company code into the URL unescaped, so
    // that "A&B" arrives as comp=A: the document's COMPANY element is what counts.
    const Reply r =
        service_->download("shop", "svchdll", "A", get_orders("shop", "A&amp;B"), token);
    // The one order belongs to "A&B"; a download that followed the query value "A" would find
    // nothing.
    EXPECT_EQ(record_texts(r, "ORDERNO").size(), 1u) << r.body;
}

TEST_F(SandboxService, SeedFilesKeepTheirValuesAndOrder) {
    const DownloadKind& payments = *find_download_kind_by_name("payments");
    // Z stands before A on purpose, so a store that sorted values by name would fail the
    // comparison below.
    EXPECT_EQ(seed_from_xml(*store_, payments, "shop", "",
                            "<PAYMENTS><PAYMENT><Z>1</Z><A>x &amp; y</A></PAYMENT>"
                            "<PAYMENT><A>2</A><EMPTY/></PAYMENT></PAYMENTS>"),
              2u);
    const std::vector<std::string> token{login()};
    // Neither the request nor the query names a company, and the records were seeded with an empty
    // one.
    const Reply r = service_->download(
        "shop", "pvchdll", "", "<REQUEST><GETPAYMENTS><MERCH>shop</MERCH></GETPAYMENTS></REQUEST>",
        token);
    // The text passes through parsing and escaping and comes back as &amp;. <EMPTY/> returns as a
    // start and an end tag, since download writes both for every value.
    EXPECT_EQ(
        r.body,
        "<PAYMENTS><PAYMENT><Z>1</Z><A>x &amp; y</A></PAYMENT><PAYMENT><A>2</A><EMPTY></EMPTY>"
        "</PAYMENT></PAYMENTS>");

    // In turn: a record element of the wrong kind, a value that holds an element, and a document
    // that is not well-formed.
    for (const char* bad : {"<PAYMENTS><ORDER/></PAYMENTS>",
                            "<P><PAYMENT><A><B/></A></PAYMENT></P>", "<P><PAYMENT>"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(seed_from_xml(*store_, payments, "shop", "", bad), SeedError);
    }
    // Still the two from the good file, so no rejected file left a record behind.
    EXPECT_EQ(scalar("SELECT count(*) FROM payments"), 2);
}

TEST_F(SandboxService, GeneratedRecordsReferToUploadedData) {
    const std::vector<std::string> token{login()};
    ASSERT_EQ(count_of(service_->upload(
                  "shop",
                  "<REQUEST><STOCK><ICODE>WIDGET</ICODE></STOCK><BILLS><CUSTID>C9</CUSTID>"
                  "<BILLNO>B7</BILLNO><AMT>12.50</AMT></BILLS></REQUEST>",
                  token)),
              2);
    // Seeding has to follow the upload, as the generated records take their item and bill from
    // what is stored by then.
    seed_generated(*store_, *find_download_kind_by_name("orders"), "shop", "", 3);
    seed_generated(*store_, *find_download_kind_by_name("payments"), "shop", "", 2);
    const Reply orders = service_->download("shop", "svchdll", "", get_orders("shop", ""), token);
    // There is just one stock item and one bill, so the expected values do not depend on how the
    // generator picks among several.
    EXPECT_EQ(record_texts(orders, "ITEM"), (std::vector<std::string>(3, "WIDGET")));
    const Reply payments = service_->download(
        "shop", "pvchdll", "", "<REQUEST><GETPAYMENTS><MERCH>shop</MERCH></GETPAYMENTS></REQUEST>",
        token);
    EXPECT_EQ(record_texts(payments, "BILLNO"), (std::vector<std::string>(2, "B7")));
    EXPECT_EQ(record_texts(payments, "AMT"), (std::vector<std::string>(2, "12.50")));
}

TEST(SandboxCookies, FindsTheSessionCookieAmongOthers) {
    // Covers a pair without a space after its semicolon, a quoted value, a longer name with the
    // same beginning and an empty value; the last two must yield nothing.
    const std::vector<std::string> headers{"a=1; sandbox_session=abc;b=2",
                                           "sandbox_session=\"def\"",
                                           "sandbox_sessionx=no; sandbox_session="};
    EXPECT_EQ(session_tokens(headers), (std::vector<std::string>{"abc", "def"}));
}

}  // namespace
}  // namespace sandbox
