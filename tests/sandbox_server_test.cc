// bridge-sandbox on its own, as a real process over real HTTP on loopback.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sandbox_server_clients.h"
#include "sandbox_support.h"
#include "xml_records.h"

namespace sandbox_test {
namespace {

// The distinctive spelling lets tests search replies, database files and the log for it as plain
// text. Its mixed case also serves the login test, which sends the same letters in other case and
// expects a refusal.
constexpr const char* kPassword = "Pa55-unmistakable-word";

// googletest builds a new fixture for each test, so no test sees another's records, sessions or
// failed logins. Tests act on the server over HTTP through the helpers, and look behind it by
// running query() on db_, the same file the server has open. That second way shows what was really
// stored or marked, which a reply alone can't prove.
class SandboxServer : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = tmp_ / "sandbox.db";
        // The account goes in before the server starts. Tests that need further merchants add them
        // while it runs, and the server has to find them at the next login.
        add_merchant(db_, "shop", "admin", kPassword);
        server_ = std::make_unique<Sandbox>(db_);
    }

    // The merchant is named twice in a login, in the path and in the document. The defaults agree;
    // passing a different value for one of them makes a mismatch. Nothing is checked here, so
    // callers can use it for logins meant to fail.
    HttpReply login(const std::string& merchant = "shop", const std::string& password = kPassword,
                    const std::string& url_merchant = "shop") {
        return post(server_->port(), "/api/xml/login/" + url_merchant,
                    login_document("admin", password, merchant));
    }
    // For tests that need a working login and don't test it. The check is an EXPECT because
    // googletest's ASSERT macros work only in functions returning void; after a failed login the
    // test therefore goes on with whatever cookie the reply held.
    std::string session() {
        const HttpReply r = login();
        EXPECT_EQ(element_text(r.body, "COUNT"), "1") << r.body;
        // The string is the whole "sandbox_session=..." pair, so it can be passed on as the value
        // of a Cookie header as it stands.
        return r.session_cookie();
    }
    // The merchant argument changes the path alone. A MERCH element inside the body is the
    // caller's to set, and has to name the same merchant if the upload is meant to fit.
    HttpReply upload(const std::string& body, const std::string& cookie,
                     const std::string& merchant = "shop") {
        return post(server_->port(), "/api/xml/upload/" + merchant, body, cookie);
    }
    // A successful call changes the database: the records it returns are marked delivered, so a
    // second call isn't a repeat of the first. The company is pasted unescaped into both the query
    // string and the document, so it must hold no character special to either.
    HttpReply get_orders(const std::string& cookie, const std::string& company = "CO") {
        return post(server_->port(), "/api/xml/download/shop?type=svchdll&mode=dll&comp=" + company,
                    "<REQUEST><GETORDERS><MERCH>shop</MERCH><COMPANY>" + company +
                        "</COMPANY></GETORDERS></REQUEST>",
                    cookie);
    }
    // The same exchange as get_orders with the other type value and the matching GETPAYMENTS
    // element. The two must agree: a payments document sent under the orders type is refused with
    // 400.
    HttpReply get_payments(const std::string& cookie) {
        return post(server_->port(), "/api/xml/download/shop?type=pvchdll&mode=dll&comp=CO",
                    "<REQUEST><GETPAYMENTS><MERCH>shop</MERCH><COMPANY>CO</COMPANY></GETPAYMENTS>"
                    "</REQUEST>",
                    cookie);
    }

    // Declaration order matters here. Members are destroyed in reverse, so the server goes first
    // and the folder holding its database last.
    TempDir tmp_;
    fs::path db_;
    std::unique_ptr<Sandbox> server_;
};

TEST_F(SandboxServer, PrintsItsLoopbackAddressFirstAndListensOnLoopbackOnly) {
    EXPECT_EQ(server_->first_line(), "listening on " + server_->url());
    // The kernel's table of listening sockets: our port, bound to 127.0.0.1 (0100007F) only.
    char port_hex[8];
    // The kernel writes ports as four upper-case hex digits, padded with zeros, and %04X matches
    // that: port 8080 becomes 1F90. Four digits and the terminating null fit the buffer easily.
    std::snprintf(port_hex, sizeof port_hex, "%04X", server_->port());
    // Both tables are read so that an extra IPv6 socket on the same port would show up as well,
    // not just an IPv4 one.
    const std::string table = read_text("/proc/net/tcp") + read_text("/proc/net/tcp6");
    std::istringstream lines(table);
    std::string line;
    std::vector<std::string> locals;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string sl, local, remote, state;
        // The first four columns of a row are its slot, local address, remote address and state.
        // The heading line goes through the same parsing, but its fourth word is no state number,
        // so the test below drops it.
        fields >> sl >> local >> remote >> state;
        // State 0A is LISTEN. The length is checked first because size() - 4 on a shorter string
        // would wrap round, and substr would then throw.
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 4) == port_hex) {
            locals.push_back(local);
        }
    }
    EXPECT_EQ(locals, (std::vector<std::string>{std::string("0100007F:") + port_hex}));
}

// The refusals fall into two groups. A readable login that matches no account, or whose merchant
// differs from the path's, gets 401; a body that isn't a complete login document gets 400. In both
// groups COUNT is 0, no cookie is set and an ERROR is given.
TEST_F(SandboxServer, LoginCountsOneOnlyForTheRightUserPasswordAndMerchant) {
    struct Case {
        const char* name;
        std::string url_merchant, body;
        const char* count;
        int status;
    } cases[] = {
        {"right", "shop", login_document("admin", kPassword, "shop"), "1", 200},
        {"wrong password", "shop", login_document("admin", "nope", "shop"), "0", 401},
        {"password in other case", "shop",
         login_document("admin", "pa55-UNMISTAKABLE-word", "shop"), "0", 401},
        {"unknown user", "shop", login_document("root", kPassword, "shop"), "0", 401},
        {"unknown merchant", "mall", login_document("admin", kPassword, "mall"), "0", 401},
        {"URL names another merchant", "mall", login_document("admin", kPassword, "shop"), "0",
         401},
        {"empty password", "shop", login_document("admin", "", "shop"), "0", 401},
        {"not XML", "shop", "user=admin&password=x", "0", 400},
        {"no PASSWORD", "shop",
         "<ENVELOPE><REQUEST><LOGIN><USER>admin</USER><MERCH>shop</MERCH></LOGIN></REQUEST></"
         "ENVELOPE>",
         "0", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply r = post(server_->port(), "/api/xml/login/" + c.url_merchant, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(element_text(r.body, "COUNT"), c.count) << r.body;
        // Checked for refusals too: a client that parses each reply as XML must be able to do so
        // whatever the outcome.
        EXPECT_EQ(r.headers.find("content-type")->second, "text/xml; charset=utf-8");
        const bool ok = std::string(c.count) == "1";
        // A session must exist exactly when COUNT is 1. A cookie handed out with a refusal would
        // fail here, and so would a successful login without one.
        EXPECT_EQ(!r.session_cookie().empty(), ok) << r.body;
        if (ok) {
            const std::string set_cookie = r.headers.find("set-cookie")->second;
            EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
            EXPECT_NE(set_cookie.find("Path=/"), std::string::npos);
            // The token has 32 characters after the 16 of "sandbox_session=", 48 in all. A change
            // of the token's length has to be made here as well.
            EXPECT_EQ(r.session_cookie().size(), std::string("sandbox_session=").size() + 32);
        } else {
            EXPECT_TRUE(element_text(r.body, "ERROR").has_value());
            // Several of the refused cases do send the right password, with another part wrong. An
            // error text that quoted the request back would therefore be caught here.
            EXPECT_EQ(r.body.find(kPassword), std::string::npos);
        }
    }
}

// The name part of both cookies is the same, so the inequality is about the tokens. Two failed
// logins, both giving an empty string, would fail the test too.
TEST_F(SandboxServer, EachLoginGetsItsOwnSessionToken) { EXPECT_NE(session(), session()); }

TEST_F(SandboxServer, UploadsWithoutALiveSessionCountZeroAndStoreNothing) {
    const std::string doc =
        "<REQUEST><CUSTOMER><CUSTID>C1</CUSTID><NAME>n</NAME><MERCH>shop</MERCH><COMP>CO</COMP>"
        "</CUSTOMER></REQUEST>";
    // The lambda is called on the spot so that the cookie can be const. It belongs to a live
    // session, but one of "mall", while the upload below goes to "shop": a server checking merely
    // that the session exists would let it through.
    const std::string other_merchant = [&] {
        add_merchant(db_, "mall", "admin", kPassword);
        return post(server_->port(), "/api/xml/login/mall",
                    login_document("admin", kPassword, "mall"))
            .session_cookie();
    }();
    // The made-up token has the length of a real one, 32 characters, so it can't be refused for
    // its length alone.
    struct Case {
        const char* name;
        std::string cookie;
    } cases[] = {
        {"no cookie", ""},
        {"made-up token", "sandbox_session=0123456789abcdef0123456789abcdef"},
        {"session of another merchant", other_merchant},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply r = upload(doc, c.cookie);
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(element_text(r.body, "COUNT"), "0") << r.body;
        EXPECT_TRUE(element_text(r.body, "ERROR").has_value());
    }
    // The document itself is valid, so a row here would mean that a refused upload was stored
    // after all. The 401 alone wouldn't show that.
    EXPECT_EQ(query(db_, "SELECT count(*) FROM customers")[0][0], "0");
}

// One session cookie serves the whole test, so it also shows that a session outlasts a single
// request. Customers are uploaded first, then stock, prices and bills, and at the end one customer
// again under the same key.
TEST_F(SandboxServer, UploadsStoreEveryKindAndTheLatestRecordWins) {
    const std::string cookie = session();
    // C1 fills many elements and C2 just a few, which shows that a record is accepted without the
    // optional ones. C2's name carries an escaped ampersand, to be compared in its decoded form
    // later.
    const HttpReply first = upload(
        "<REQUEST>"
        "<CUSTOMER><CUSTID>C1</CUSTID><NAME>Ann</NAME><ADDRESS1>1 Road</ADDRESS1><ADDRESS2> "
        "Town</ADDRESS2>"
        "<PHONE>555</PHONE><MOB>666</MOB><EMAIL>NA</EMAIL><VAT>V1</VAT><CST>NA</"
        "CST><CREDITLIMIT>100</CREDITLIMIT>"
        "<ROUTE>R1</ROUTE><PRICELEVEL>A</PRICELEVEL><MERCH>shop</MERCH><COMP>CO</COMP><BAL>0</"
        "BAL></CUSTOMER>"
        "<CUSTOMER><CUSTID>C2</CUSTID><NAME>Bob &amp; "
        "Co</NAME><MERCH>shop</MERCH><COMP>CO</COMP></CUSTOMER>"
        "</REQUEST>",
        cookie);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(element_text(first.body, "COUNT"), "2") << first.body;

    // One round trip: doc is uploaded, the reply must give count, and sql must then return exactly
    // rows. In those rows the text NULL stands for a value the record didn't have, as with I2,
    // which has neither DESC nor PRICE.
    struct Kind {
        const char* name;
        std::string doc;
        const char* count;
        const char* sql;
        std::vector<std::vector<std::string>> rows;
    } kinds[] = {
        {"stock",
         "<REQUEST><STOCK><ICODE>I1</ICODE><NAME>Nut</NAME><MAKE>M</MAKE><DESC>d</DESC><MRP>2</MRP>"
         "<PRICE>1.5</PRICE><TAX>5</TAX><QTY>10</QTY><MERCH>shop</MERCH><COMP>CO</COMP></STOCK>"
         "<STOCK><ICODE>I2</ICODE><NAME>Bolt</NAME><QTY>3</QTY><MERCH>shop</MERCH><COMP>CO</COMP></"
         "STOCK>"
         "</REQUEST>",
         "2",
         "SELECT icode, name, \"desc\", price, qty, comp FROM stock ORDER BY icode",
         {{"I1", "Nut", "d", "1.5", "10", "CO"}, {"I2", "Bolt", "NULL", "NULL", "3", "CO"}}},
        {"prices",
         "<REQUEST><PRICE><ITEM>A</ITEM><PRICELEVEL>A</PRICELEVEL><PRICELEVELAMT>10</PRICELEVELAMT>"
         "<PRICELEVELDSC>Retail</PRICELEVELDSC><MERCH>shop</MERCH><COMP>CO</COMP></PRICE></"
         "REQUEST>",
         "1",
         "SELECT item, pricelevel, pricelevelamt, priceleveldsc FROM prices",
         {{"A", "A", "10", "Retail"}}},
        {"bills",
         "<REQUEST><BILLS><CUSTID>C1</CUSTID><NAME>C1</NAME><BILLNO>B1</BILLNO><DATE>3/1/2025</"
         "DATE>"
         "<AMT>99.5</AMT><MERCH>shop</MERCH><COMP>CO</COMP></BILLS><BILLS><CUSTID>C2</CUSTID>"
         "<NAME>C2</NAME><BILLNO>B2</BILLNO><DATE>3/2/2025</DATE><AMT>1</AMT><MERCH>shop</MERCH>"
         "<COMP>CO</COMP></BILLS></REQUEST>",
         "2",
         "SELECT billno, custid, date, amt FROM bills ORDER BY billno",
         {{"B1", "C1", "3/1/2025", "99.5"}, {"B2", "C2", "3/2/2025", "1"}}},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        const HttpReply r = upload(k.doc, cookie);
        EXPECT_EQ(element_text(r.body, "COUNT"), k.count) << r.body;
        // The statements that return two rows sort them by key. Without ORDER BY, SQL promises no
        // order and the comparison could fail by chance.
        EXPECT_EQ(query(db_, k.sql), k.rows);
    }

    // The same key again replaces the record; the other record stays.
    const HttpReply again = upload(
        "<REQUEST><CUSTOMER><CUSTID>C1</CUSTID><NAME>Ann "
        "Smith</NAME><MERCH>shop</MERCH><COMP>CO</COMP>"
        "</CUSTOMER></REQUEST>",
        cookie);
    EXPECT_EQ(element_text(again.body, "COUNT"), "1");
    // C1 was first stored with "1 Road" as its address, and the second upload has no ADDRESS1, so
    // NULL shows that a record is replaced as a whole and not merged with the old one. C2's name
    // is stored as "Bob & Co", with the reference decoded.
    EXPECT_EQ(query(db_, "SELECT custid, name, address1, merchant FROM customers ORDER BY custid"),
              (std::vector<std::vector<std::string>>{{"C1", "Ann Smith", "NULL", "shop"},
                                                     {"C2", "Bob & Co", "NULL", "shop"}}));
    // An empty upload is valid and counts zero.
    const HttpReply empty = upload("<REQUEST/>", cookie);
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(element_text(empty.body, "COUNT"), "0");
    // A refused upload counts 0 too. The missing ERROR element, along with status 200, is what
    // tells an empty upload from a failed one.
    EXPECT_FALSE(element_text(empty.body, "ERROR").has_value());
}

TEST_F(SandboxServer, AMalformedUploadGetsAWellFormedReplyWithCountZeroAndAnError) {
    const std::string cookie = session();
    // error_part is a piece of the expected message. Since all the cases share status 400 and
    // COUNT 0, it is what shows that a body was refused for the intended reason; the one with
    // entities, for instance, must be turned away for its document type.
    struct Case {
        const char* name;
        std::string body;
        const char* error_part;
    } cases[] = {
        {"empty body", "", "not a well-formed document"},
        {"cut short", "<REQUEST><STOCK><ICODE>I1</ICODE>", "not a well-formed document"},
        {"not XML", "ICODE=I1", "not a well-formed document"},
        {"entity bomb",
         "<!DOCTYPE R [<!ENTITY a \"xxxxxxxxxx\"><!ENTITY b "
         "\"&a;&a;&a;&a;&a;&a;\">]><REQUEST>&b;</REQUEST>",
         "document type"},
        {"wrong document element", "<ENVELOPE><REQUEST/></ENVELOPE>", "expected REQUEST"},
        {"unknown record", "<REQUEST><SHOES><ID>1</ID></SHOES></REQUEST>", "record 1 (SHOES)"},
        {"record without key", "<REQUEST><STOCK><NAME>n</NAME></STOCK></REQUEST>", "no ICODE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply r = upload(c.body, cookie);
        EXPECT_EQ(r.status, 400);
        // rfind with start position 0 can match only at the beginning, so this means "starts
        // with". It fixes the order of the elements, which looking up COUNT by name would not.
        EXPECT_EQ(r.body.rfind("<REPLY><COUNT>0</COUNT><ERROR>", 0), 0u) << r.body;
        const std::optional<std::string> error = element_text(r.body, "ERROR");
        // An ASSERT, because the next line dereferences the optional.
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->find(c.error_part), std::string::npos) << *error;
    }
    // Two of the cases hold the start of a stock record or one without its key. Neither may leave
    // a partial row behind.
    EXPECT_EQ(query(db_, "SELECT count(*) FROM stock")[0][0], "0");
}

// Follows records through their life: waiting while delivered_at is NULL, marked once a reply has
// carried them, and absent from the downloads after that.
TEST_F(SandboxServer, DownloadsDeliverEachRecordOnce) {
    // Seeded orders are numbered on from those already there: these three begin at SO000001, and
    // the one seeded at the end of the test becomes SO000004.
    seed(db_, "orders", "shop", 3);
    seed(db_, "payments", "shop", 2);
    // Without a session nothing is delivered, and nothing is marked.
    const HttpReply refused = get_orders("");
    EXPECT_EQ(element_text(refused.body, "COUNT"), "0");
    EXPECT_EQ(occurrences(refused.body, "<ORDER>"), 0);

    const std::string cookie = session();
    // All three orders must still come, although the refused download before it asked for the same
    // ones. This is what proves that a refusal marks nothing.
    const HttpReply orders = get_orders(cookie);
    EXPECT_EQ(orders.status, 200);
    EXPECT_EQ(orders.body.rfind("<ORDERS><ORDER><ORDERNO>SO000001</ORDERNO>", 0), 0u)
        << orders.body;
    EXPECT_EQ(occurrences(orders.body, "<ORDER>"), 3);
    // Three of each element among three orders: none of them lacks a field.
    for (const char* value : {"<DATE>", "<CUSTID>", "<ITEM>", "<QTY>", "<RATE>", "<AMT>"}) {
        EXPECT_EQ(occurrences(orders.body, value), 3) << value;
    }
    // A successful download carries no COUNT, so a client has to count the records. COUNT appears
    // in a download's reply when it is refused.
    EXPECT_EQ(occurrences(orders.body, "<COUNT>"), 0);
    // With nothing waiting, the reply is still a document, just the empty root element, and no
    // error.
    EXPECT_EQ(get_orders(cookie).body, "<ORDERS/>");

    const HttpReply payments = get_payments(cookie);
    EXPECT_EQ(occurrences(payments.body, "<PAYMENT>"), 2) << payments.body;
    EXPECT_EQ(occurrences(payments.body, "<PAYNO>"), 2);
    EXPECT_EQ(get_payments(cookie).body, "<PAYMENTS/>");

    // Records added later come with the next download, and only those.
    seed(db_, "orders", "shop", 1);
    const HttpReply later = get_orders(cookie);
    EXPECT_EQ(occurrences(later.body, "<ORDER>"), 1);
    // A single order came and it has the fourth number, so the first three weren't sent again.
    EXPECT_EQ(element_text(later.body, "ORDERNO"), "SO000004");
    EXPECT_EQ(query(db_, "SELECT count(*) FROM orders WHERE delivered_at IS NULL")[0][0], "0");
}

// The path, the query and the document below agree on merchant "shop" and company "CO". Tests that
// write their requests by hand use the two together; changing one alone makes a request that may
// not fit.
constexpr const char* kOrdersTarget = "/api/xml/download/shop?type=svchdll&mode=dll&comp=CO";
constexpr const char* kOrdersRequest =
    "<REQUEST><GETORDERS><MERCH>shop</MERCH><COMPANY>CO</COMPANY></GETORDERS></REQUEST>";

// Downloads orders until a reply holds some (records still held for a reply that is being
// settled come back empty), for at most `limit`.
HttpReply orders_when_waiting(int port, const std::string& cookie,
                              std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    HttpReply r;
    // The loop runs its body before looking at the clock, so at least one request is made even
    // with a limit of zero. When time runs out the last reply is returned, and the caller's own
    // check then fails with that reply to show.
    do {
        r = post(port, kOrdersTarget, kOrdersRequest, cookie);
        // The closing bracket matters: "<ORDER>" doesn't occur in the empty reply "<ORDERS/>". The
        // request that finds orders also takes them, so it must be the last one.
        if (r.body.find("<ORDER>") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return r;
}

// Each round seeds 10,000 orders, drops a connection during their delivery, waits until the server
// has noticed, and then downloads them in full. That leaves nothing waiting for the next round, so
// each later download must hold exactly 10,000 again.
TEST_F(SandboxServer, AClientThatGoesAwayMidReplyLeavesItsRecordsWaiting) {
    const std::string cookie = session();
    constexpr int kOrders = 10000;  // a reply of some megabytes
    struct Case {
        const char* name;
        bool read_half;
    } cases[] = {{"closes right after the request", false}, {"closes after half the body", true}};
    const std::string kNotDelivered =
        "10000 records not delivered (the client did not take the whole reply)";
    // Both are running totals, since the table and the log keep growing through the two rounds:
    // 10,000 orders and one remark after the first, 20,000 and two after the second.
    int seeded = 0, abandoned = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seed(db_, "orders", "shop", kOrders);
        seeded += kOrders;
        {
            // A small receive buffer: the client's system takes in little beyond what it read.
            RawClient client(server_->port(), "127.0.0.1", 16384);
            ASSERT_TRUE(
                client.send(request(server_->port(), kOrdersTarget, kOrdersRequest, cookie)));
            if (c.read_half) {
                // The head and the first part of the body are needed to learn the length. How much
                // body came with them is taken off below, so that the client stops at about the
                // middle of the body.
                std::string got = client.receive(65536, std::chrono::seconds(30));
                const HttpReply head = parse_reply(got);
                ASSERT_EQ(head.status, 200) << got.substr(0, 300);
                const std::size_t length = std::stoul(head.headers.find("content-length")->second);
                // This also keeps the subtraction below from wrapping round: half of more than
                // 1,000,000 is over 500,000, far more than the 65,536 bytes asked for above.
                ASSERT_GT(length, 1000000u);
                const std::size_t body_so_far = head.body.size();
                client.receive(length / 2 - body_so_far, std::chrono::seconds(30));
            }
        }  // closed
        // The download that follows must come after the server took that request in: wait for
        // the remark that it was not delivered.
        ++abandoned;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Compared with the running number and not with zero, because the first round's remark is
        // still in the log during the second. The time limit keeps a missing remark from hanging
        // the test; the checks after it then fail.
        while (occurrences(server_->log(), kNotDelivered) < abandoned &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const HttpReply later = orders_when_waiting(server_->port(), cookie);
        EXPECT_EQ(occurrences(later.body, "<ORDER>"), kOrders);
        // The total covers the earlier round as well. Too low a number would mean that orders were
        // handed over without being marked.
        EXPECT_EQ(query(db_, "SELECT count(*) FROM orders WHERE delivered_at IS NOT NULL")[0][0],
                  std::to_string(seeded));
    }
    EXPECT_EQ(get_orders(cookie).body, "<ORDERS/>");
    // One remark per dropped connection and none for the full downloads, so a delivery that worked
    // isn't reported as failed.
    EXPECT_EQ(occurrences(server_->log(), kNotDelivered), 2) << server_->log();
}

// A download asking for a range still gets its whole document: its records are marked delivered,
// so a piece of the reply would lose the rest of them.
TEST_F(SandboxServer, ADownloadAskingForARangeGetsTheWholeReply) {
    const std::string cookie = session();
    seed(db_, "orders", "shop", 3);
    RawClient client(server_->port());
    // The head is put together by hand to carry the Range line. "Connection: close" makes the
    // server end the connection after its reply, which is where receive_all stops.
    ASSERT_TRUE(client.send(request_head(server_->port(), kOrdersTarget,
                                         "Connection: close\r\nRange: bytes=0-20\r\nCookie: " +
                                             cookie + "\r\nContent-Length: " +
                                             std::to_string(std::strlen(kOrdersRequest)) + "\r\n") +
                            kOrdersRequest));
    const HttpReply r = parse_reply(client.receive_all(std::chrono::seconds(30)));
    // A partial reply would have status 206 and a Content-Range header; both signs are checked
    // for.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.count("content-range"), 0u);
    // Bytes 0 to 20 are 21 bytes and would end inside the first order, so three parsed records can
    // come from the whole document only.
    EXPECT_EQ(test_xml::records_of(r.body).size(), 3u) << r.body;
}

// A stored value comes back from a real download, through a real XML parser, byte for byte.
TEST_F(SandboxServer, DownloadedValuesEqualTheStoredOnesByteForByte) {
    // A value passes through several hands: the seed command decodes the references of
    // in_seed_file, the database keeps the characters in stored, the download escapes them again
    // and the test's parser decodes them. Comparing the last step with stored shows that the
    // escaping loses nothing.
    struct Case {
        const char* name;
        const char* in_seed_file;  // as written in the seed file
        std::string stored;
    } cases[] = {
        {"CR", "a&#13;b", "a\rb"},
        {"CRLF", "line 1&#13;&#10;line 2&#13;&#10;", "line 1\r\nline 2\r\n"},
        {"lone CR at the end", "end&#13;", "end\r"},
        {"tab", "&#9;x&#9;", "\tx\t"},
        {"line feeds", "&#10;a&#10;", "\na\n"},
        {"non-BMP", "\xF0\x9F\x98\x80&#x1F600;", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
        {"markup", "&lt;b&gt; &amp; ]]&gt;", "<b> & ]]>"},
        {"blanks only", "&#32; &#9;", "  \t"},
    };
    std::string file = "<ORDERS><ORDER><ORDERNO>X1</ORDERNO>";
    // Each case becomes an element of one order, named by its index: V0 holds the first value, V1
    // the second. The loop at the end finds the values again by the same names.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        file += "<V" + std::to_string(i) + ">" + cases[i].in_seed_file + "</V" + std::to_string(i) +
                ">";
    }
    file += "</ORDER></ORDERS>";
    write_text(tmp_ / "values.xml", file);
    const RunResult seeded = run({sandbox_program(), "seed", "orders", "--db", db_.string(),
                                  "--merchant", "shop", "--file", (tmp_ / "values.xml").string()});
    ASSERT_EQ(seeded.status, 0) << seeded.err;

    const HttpReply r = get_orders(session());
    ASSERT_EQ(r.status, 200);
    // XML parsers turn a literal CR, or a CR LF pair, into a single line feed. A carriage return
    // survives only when sent as a character reference, so the raw body may not contain one.
    EXPECT_EQ(r.body.find('\r'), std::string::npos) << "a raw CR would be read as a line feed";
    const auto records = test_xml::records_of(r.body);
    ASSERT_EQ(records.size(), 1u) << r.body;
    const std::map<std::string, std::string> values = records[0].values();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string name = "V" + std::to_string(i);
        // The stored value is compared apart from the downloaded one, so a failure tells whether
        // the seeding or the delivery changed it.
        EXPECT_EQ(query(db_, "SELECT value FROM order_values WHERE name = '" + name + "'")[0][0],
                  cases[i].stored);
        // Must hold before the next line, since at() throws for a missing name.
        ASSERT_EQ(values.count(name), 1u);
        EXPECT_EQ(values.at(name), cases[i].stored);
    }
}

// Without a session the body is never read: a client declaring a huge body (or chunks without
// end) gets its refusal at once, and the connection closes.
TEST_F(SandboxServer, RequestsWithoutASessionAreRefusedBeforeTheirBody) {
    // framing declares a body and first_bytes is the small part of it that is sent, so no case
    // delivers a whole body. Chunk sizes are hexadecimal: "10000" announces the 65,536 bytes that
    // do follow, and "100" announces 256 that don't.
    struct Case {
        const char* name;
        std::string target, framing, first_bytes;
    } cases[] = {
        {"upload declaring 1 GiB", "/api/xml/upload/shop", "Content-Length: 1073741824\r\n",
         std::string(65536, '<')},
        {"download declaring 1 GiB", kOrdersTarget, "Content-Length: 1073741824\r\n", ""},
        {"chunked upload", "/api/xml/upload/shop", "Transfer-Encoding: chunked\r\n",
         "10000\r\n" + std::string(65536, 'x') + "\r\n"},
        {"upload asking to continue", "/api/xml/upload/shop",
         "Content-Length: 1073741824\r\nExpect: 100-continue\r\n", ""},
        {"chunked download, wrong cookie", kOrdersTarget,
         "Transfer-Encoding: chunked\r\nCookie: sandbox_session=forged\r\n", "100\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server_->port());
        ASSERT_TRUE(
            client.send(request_head(server_->port(), c.target, c.framing) + c.first_bytes));
        // The refusal arrives while the body is still incomplete. A server that read the body
        // first would go on waiting for the rest and give no reply here. For the client asking to
        // continue, the 401 takes the place of the 100.
        expect_reply(client, 401, "0");
        // The connection can't be used again: body bytes left unread on it would be taken for the
        // start of the next request.
        EXPECT_TRUE(client.peer_closed());
    }
    EXPECT_EQ(query(db_, "SELECT count(*) FROM customers")[0][0], "0");
    EXPECT_EQ(element_text(login().body, "COUNT"), "1");  // and the server serves on
}

// A request that no endpoint takes is answered 404 at once, its body unread, and the connection
// closes: the server does not take in a body for nothing.
TEST_F(SandboxServer, RequestsToNoEndpointAreRefusedBeforeTheirBody) {
    // Shows what makes an endpoint: the method counts as well as the path, so PUT to the upload
    // path is a 404, and so is a merchant that decodes to "a", a line feed and "b".
    struct Case {
        const char* name;
        std::string method, target, framing, first_bytes;
    } cases[] = {
        {"POST declaring 32 MiB", "POST", "/api/xml/nothing/shop", "Content-Length: 33554432\r\n",
         std::string(65536, '<')},
        {"PUT to the upload path", "PUT", "/api/xml/upload/shop", "Content-Length: 33554432\r\n",
         ""},
        {"chunks without end", "POST", "/", "Transfer-Encoding: chunked\r\n", "100\r\n"},
        {"a line feed in the merchant", "POST", "/api/xml/upload/a%0Ab",
         "Content-Length: 33554432\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server_->port());
        std::string head = request_head(server_->port(), c.target, c.framing);
        // The head starts with "POST", four characters. Replacing them puts in the case's method,
        // which may be shorter, as with PUT.
        head.replace(0, 4, c.method);
        ASSERT_TRUE(client.send(head + c.first_bytes));
        expect_reply(client, 404, "0");
        EXPECT_TRUE(client.peer_closed());
    }
    EXPECT_EQ(element_text(login().body, "COUNT"), "1");  // and the server serves on
}

// A second upload hidden in the first one's body, where a server in front would read it as a
// request of its own, is never stored: a head framed in two ways is refused, or served alone,
// and its connection closes after one reply.
TEST_F(SandboxServer, ARequestFramedAmbiguouslyCannotCarryASecondOne) {
    const std::string cookie = session();
    const int port = server_->port();
    const auto customer = [](const std::string& id) {
        return "<REQUEST><CUSTOMER><CUSTID>" + id +
               "</CUSTID><NAME>n</NAME><MERCH>shop</MERCH><COMP>CO</COMP></CUSTOMER></REQUEST>";
    };
    const auto length = [](const std::string& body) {
        return "Content-Length: " + std::to_string(body.size()) + "\r\n";
    };
    // Writes the body as a single chunk followed by the empty one that ends it. The size line is
    // hexadecimal: a body of 26 bytes starts with "1a".
    const auto chunked = [](const std::string& body) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", body.size());
        return size + body + "\r\n0\r\n\r\n";
    };
    // first is the customer id in the first upload, by which its row is looked up afterwards. body
    // is the first upload with a complete second request right behind it.
    struct Case {
        const char* name;
        std::string first, framing, body;  // framing: header lines; body: all that follows
        int status;
        bool first_stored;
    };
    std::vector<Case> cases;
    {
        // One length ends after the first document and the other takes in the second request too.
        // Nothing tells which is right, so the request is refused and not even the first customer
        // is stored.
        const std::string first = customer("FIRST-1"),
                          then =
                              request(port, "/api/xml/upload/shop", customer("SMUGGLED-1"), cookie);
        cases.push_back({"two lengths", "FIRST-1", length(first) + length(first + then),
                         first + then, 400, false});
    }
    {
        // HTTP gives chunked framing precedence over a length. The first document is therefore
        // read by its chunks and stored, while the length, which reaches over the second request,
        // is ignored. Closing the connection then leaves the bytes behind it unserved.
        const std::string first = chunked(customer("FIRST-2")),
                          then =
                              request(port, "/api/xml/upload/shop", customer("SMUGGLED-2"), cookie);
        cases.push_back({"chunks and a length", "FIRST-2",
                         "Transfer-Encoding: chunked\r\n" + length(first + then), first + then, 200,
                         true});
    }
    {
        // The length is right for the first document this time, but the transfer coding is one the
        // server doesn't handle. It must answer 501 and not fall back on the length.
        const std::string first = customer("FIRST-3"),
                          then =
                              request(port, "/api/xml/upload/shop", customer("SMUGGLED-3"), cookie);
        cases.push_back({"a coding other than chunked, and a length", "FIRST-3",
                         "Transfer-Encoding: gzip\r\n" + length(first), first + then, 501, false});
    }
    {
        // The chunk's data ends in a bare line feed: a lenient reader ends the body there.
        std::string first = chunked(customer("FIRST-4"));
        // Cuts off the CR LF after the chunk's data together with the final empty chunk, and puts
        // a lone line feed there. The next request then begins where the server must find CR LF,
        // and it answers 400.
        first = first.substr(0, first.find("\r\n0\r\n")) + "\n";
        const std::string then =
            request(port, "/api/xml/upload/shop", customer("SMUGGLED-4"), cookie);
        cases.push_back({"chunks whose data ends in a bare line feed", "FIRST-4",
                         "Transfer-Encoding: chunked\r\n", first + then, 400, false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        // The head carries a valid session, so a refusal here is about the framing and not about
        // the login.
        ASSERT_TRUE(client.send(
            request_head(port, "/api/xml/upload/shop", "Cookie: " + cookie + "\r\n" + c.framing) +
            c.body));
        const std::string raw = client.receive_all(std::chrono::seconds(30));
        const HttpReply r = parse_reply(raw);
        EXPECT_EQ(r.status, c.status) << raw;
        EXPECT_EQ(element_text(r.body, "COUNT"), c.first_stored ? "1" : "0") << r.body;
        // Counts status lines in everything the connection returned. A second one would mean that
        // the bytes behind the first body were served as a request.
        EXPECT_EQ(occurrences(raw, "HTTP/1.1 "), 1) << raw;
        EXPECT_EQ(occurrences(raw, "Connection: close"), 1) << raw;
        EXPECT_TRUE(client.peer_closed());
        EXPECT_EQ(query(db_, "SELECT count(*) FROM customers WHERE custid = '" + c.first + "'"),
                  (std::vector<std::vector<std::string>>{{c.first_stored ? "1" : "0"}}));
    }
    // Looks for all four hidden uploads at once; their ids share the prefix. The check inside the
    // loop deals with the first uploads.
    EXPECT_EQ(query(db_, "SELECT count(*) FROM customers WHERE custid LIKE 'SMUGGLED%'")[0][0],
              "0");
}

// A length said twice, in one field or in two, is that length when both say the same; two
// different lengths leave the body's end in doubt and are refused.
TEST_F(SandboxServer, ALengthRepeatedWithTheSameValueIsThatLength) {
    const std::string cookie = session();
    // Every case has its own customer id, so the row count at the end of a round concerns that
    // round's request and no other.
    struct Case {
        const char* name;
        const char* id;
        std::string lengths;  // each Content-Length line's value, "|" between; "%": the length
        int status;
    } cases[] = {
        {"once", "ONCE", "%", 200},
        {"twice in one field", "LIST", "%, %", 200},
        {"twice in one field, no blank", "LIST-TIGHT", "%,%", 200},
        {"in two fields", "TWO-FIELDS", "%|%", 200},
        {"three times", "THRICE", "%, %|%", 200},
        {"two values in one field", "DIFFER", "%, 1", 400},
        {"two values in two fields", "DIFFER-FIELDS", "%|1", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = "<REQUEST><CUSTOMER><CUSTID>" + std::string(c.id) +
                                 "</CUSTID><NAME>n</NAME></CUSTOMER></REQUEST>";
        std::string value = c.lengths, lines;
        // Replaces the marks one by one until none is left; the digits put in hold no mark, so the
        // loop ends. With a body of 90 bytes, "%, %|%" becomes "90, 90|90".
        for (std::size_t at; (at = value.find('%')) != std::string::npos;)
            value.replace(at, 1, std::to_string(body.size()));
        // Turns each part between bars into a header line. "90, 90|90" gives "Content-Length: 90,
        // 90" and "Content-Length: 90". For the last part bar is npos, so substr takes the rest of
        // the string and the loop ends.
        for (std::size_t at = 0;;) {
            const std::size_t bar = value.find('|', at);
            lines += "Content-Length: " + value.substr(at, bar - at) + "\r\n";
            if (bar == std::string::npos) break;
            at = bar + 1;
        }
        RawClient client(server_->port());
        // NOLINTBEGIN(performance-inefficient-string-concatenation): a test request per case
        ASSERT_TRUE(
            client.send(request_head(server_->port(), "/api/xml/upload/shop",
                                     "Connection: close\r\nCookie: " + cookie + "\r\n" + lines) +
                        body));
        // NOLINTEND(performance-inefficient-string-concatenation)
        const HttpReply r = parse_reply(client.receive_all(std::chrono::seconds(30)));
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(element_text(r.body, "COUNT"), c.status == 200 ? "1" : "0") << r.body;
        EXPECT_EQ(query(db_, "SELECT count(*) FROM customers WHERE custid = '" + std::string(c.id) +
                                 "'")[0][0],
                  c.status == 200 ? "1" : "0");
    }
}

// Any client may send a login, so its body is held to 64 KiB, whatever --max-body allows.
TEST_F(SandboxServer, ALoginBodyIsHeldTo64KiB) {
    // The blanks stand between two elements, where they don't alter the login. Both documents are
    // thus equally valid and differ in size alone.
    const auto padded = [](std::size_t blanks) {
        return "<ENVELOPE>" + std::string(blanks, ' ') +
               "<REQUEST><LOGIN><USER>admin</USER><PASSWORD>" + kPassword +
               "</PASSWORD><MERCH>shop</MERCH></LOGIN></REQUEST></ENVELOPE>";
    };
    // The login around the blanks takes about 135 bytes, so 60,000 blanks stay below the 65,536 of
    // 64 KiB and 70,000 go beyond it.
    struct Case {
        const char* name;
        std::string body;
        int status;
        const char* count;
    } cases[] = {
        {"60,000 blanks in the document", padded(60000), 200, "1"},
        {"70,000 blanks in the document", padded(70000), 413, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply r = post(server_->port(), "/api/xml/login/shop", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(element_text(r.body, "COUNT"), c.count) << r.body;
    }
    // One declaring 32 MiB is refused before its body.
    RawClient client(server_->port());
    // Just 64 KiB of the declared 32 MiB are sent. The 413 must rest on the declared length, since
    // the rest never comes.
    ASSERT_TRUE(client.send(
        request_head(server_->port(), "/api/xml/login/shop", "Content-Length: 33554432\r\n") +
        std::string(65536, ' ')));
    expect_reply(client, 413, "0");
    EXPECT_TRUE(client.peer_closed());
}

// A request with neither a length nor chunks has no body: it is answered at once, not after the
// client closes or the read time-out passes.
TEST(SandboxBodies, ARequestWithoutLengthOrChunksHasNoBody) {
    TempDir tmp;
    // The read time-out is set to 60 seconds and the reply is awaited for 20. A server that waited
    // for a body until its time-out would therefore fail the test.
    Sandbox server(tmp / "s.db", {"--io-timeout", "60"});
    RawClient client(server.port());
    // With no body there is no login document, hence the 400. No account is needed for that.
    client.send(request_head(server.port(), "/api/xml/login/shop", "Connection: close\r\n"));
    expect_reply(client, 400, "0", std::chrono::seconds(20));
}

// The session cookie of a login as admin of "shop" (empty when the login failed).
std::string shop_session(int port) {
    return post(port, "/api/xml/login/shop", login_document("admin", kPassword, "shop"))
        .session_cookie();
}

// Gives text in the gzip format, for requests with "Content-Encoding: gzip".
std::string gzip(const std::string& text) {
    z_stream z{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer in place
    // of its own. Without the 16 the body wouldn't be what its coding says.
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY),
              Z_OK);
    // deflateBound has to come after deflateInit2, whose settings and wrapper it takes into
    // account. A buffer of that size is enough for a single deflate call to finish.
    std::string out(deflateBound(&z, text.size()), '\0');
    // zlib declares next_in without const unless told otherwise, hence the cast; deflate just
    // reads the input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // Z_STREAM_END means that the whole input was taken and the trailer written. Z_OK would mean
    // that output was still to come.
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Cuts off the unused end of the buffer. Left on, its zeros would count as bytes after the end
    // of the gzip data, which the server refuses.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A compressed body counts by what it unpacks to: a small body cannot carry a large document.
TEST(SandboxBodies, AGzipBodyCountsByItsUnpackedSize) {
    TempDir tmp;
    add_merchant(tmp / "s.db", "shop", "admin", kPassword);
    // The second document has a million blanks, ten times this limit, yet packs into far fewer
    // bytes than the limit.
    Sandbox server(tmp / "s.db", {"--max-body", "100000"});
    const std::string cookie = shop_session(server.port());
    ASSERT_FALSE(cookie.empty());
    struct Case {
        const char* name;
        std::string document;
        int status;
        const char* count;
    } cases[] = {
        {"within the limit", "<REQUEST><STOCK><ICODE>I1</ICODE></STOCK></REQUEST>", 200, "1"},
        {"unpacking past the limit",
         "<REQUEST><STOCK><ICODE>I2</ICODE><DESC>" + std::string(1'000'000, ' ') +
             "</DESC></STOCK></REQUEST>",
         413, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = gzip(c.document);
        // Makes sure that the body is below the limit as sent, so that a 413 can come only from
        // its unpacked size.
        ASSERT_LT(body.size(), 100000u);
        RawClient client(server.port());
        // NOLINTBEGIN(performance-inefficient-string-concatenation): a test request per case
        client.send(
            request_head(server.port(), "/api/xml/upload/shop",
                         "Connection: close\r\nContent-Encoding: gzip\r\nCookie: " + cookie +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
            body);
        // NOLINTEND(performance-inefficient-string-concatenation)
        expect_reply(client, c.status, c.count);
    }
    // I1 comes from the first case. The next line's count of one shows that nothing of the
    // document over the limit was kept.
    EXPECT_EQ(query(tmp / "s.db", "SELECT icode FROM stock")[0][0], "I1");
    EXPECT_EQ(query(tmp / "s.db", "SELECT count(*) FROM stock")[0][0], "1");
}

// compress() writes zlib's own format, which is what HTTP means by the coding "deflate". A bare
// deflate stream or a gzip file would be something else.
std::string deflated(const std::string& text) {
    // Goes in as the room available and comes back as the length written, which the resize then
    // uses.
    uLongf size = compressBound(text.size());
    std::string out(size, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size,
                       reinterpret_cast<const Bytef*>(text.data()), text.size()),
              Z_OK);
    out.resize(size);
    return out;
}

// A body is taken in the coding it names: gzip and deflate are unpacked, a corrupt or cut off
// one is refused, and one in a coding the sandbox cannot undo is refused unread.
TEST_F(SandboxServer, ABodyIsUnpackedOrRefusedByItsContentCoding) {
    const std::string cookie = session();
    const int port = server_->port();
    const auto document = [](const char* id) {
        return "<REQUEST><STOCK><ICODE>" + std::string(id) + "</ICODE></STOCK></REQUEST>";
    };
    // Half of this is sent in one case below. Its id, CUT, must not turn up in the table at the
    // end.
    const std::string packed = gzip(document("CUT"));
    // 400 is for a body that can't be unpacked by the coding it names, 415 for a coding that isn't
    // supported at all. The name is matched without regard to case, so "GZIP" works. The case of
    // one megabyte relies on the default body limit being larger than that.
    struct Case {
        const char* name;
        std::string coding, body;
        int status;
        const char* count;
    } cases[] = {
        {"deflate", "deflate", deflated(document("DEFLATE")), 200, "1"},
        {"gzip, named in capitals", "GZIP", gzip(document("GZIP")), 200, "1"},
        {"identity", "identity", document("IDENTITY"), 200, "1"},
        {"a megabyte packed into a few hundred bytes", "gzip",
         gzip("<REQUEST><STOCK><ICODE>LARGE</ICODE><DESC>" + std::string(1 << 20, ' ') +
              "</DESC></STOCK></REQUEST>"),
         200, "1"},
        {"gzip cut off", "gzip", packed.substr(0, packed.size() / 2), 400, "0"},
        {"not gzip at all", "gzip", document("NOT-GZIP"), 400, "0"},
        {"gzip with bytes after it", "gzip", gzip(document("TRAILED")) + "xx", 400, "0"},
        {"a coding it cannot undo", "br", document("BR"), 415, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        client.send(request_head(port, "/api/xml/upload/shop",
                                 "Connection: close\r\nContent-Encoding: " + c.coding +
                                     "\r\nCookie: " + cookie + "\r\nContent-Length: " +
                                     std::to_string(c.body.size()) + "\r\n") +
                    c.body);
        expect_reply(client, c.status, c.count);
    }
    // The ids of the four refused bodies are missing, so data unpacked before the fault was found
    // wasn't stored either.
    EXPECT_EQ(
        query(db_, "SELECT icode FROM stock ORDER BY icode"),
        (std::vector<std::vector<std::string>>{{"DEFLATE"}, {"GZIP"}, {"IDENTITY"}, {"LARGE"}}));
}

// A client that waits to be told before it sends its body is told once its session is checked,
// and its body is then read; on HTTP/1.0 nothing is promised, and the body is read as it comes.
TEST_F(SandboxServer, AClientAskingToContinueIsToldAndItsBodyRead) {
    const std::string cookie = session();
    const int port = server_->port();
    const std::string body = "<REQUEST><STOCK><ICODE>ASKED</ICODE></STOCK></REQUEST>";
    RawClient client(port);
    // Just the head is sent here. The body is held back until the interim reply has been read, as
    // a client that asks to continue does.
    ASSERT_TRUE(client.send(request_head(port, "/api/xml/upload/shop",
                                         "Expect: 100-continue\r\nCookie: " + cookie +
                                             "\r\nContent-Length: " + std::to_string(body.size()) +
                                             "\r\n")));
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    // Reads exactly as many bytes as the interim reply has, so the final reply stays whole for
    // receive_all below.
    EXPECT_EQ(client.receive(interim.size(), std::chrono::seconds(30)), interim);
    // The body, then on the same connection a second request: the first reply kept it open.
    ASSERT_TRUE(client.send(body + request(port, "/api/xml/login/shop", "")));
    const std::string raw = client.receive_all(std::chrono::seconds(30));
    const HttpReply r = parse_reply(raw);
    EXPECT_EQ(r.status, 200) << raw;
    EXPECT_EQ(element_text(r.body, "COUNT"), "1") << r.body;
    // Both final replies are in raw, the upload's first. One 200 and one 400 show that the second
    // request was read from where the body ended and not as part of it.
    EXPECT_EQ(occurrences(raw, "HTTP/1.1 200 "), 1) << raw;
    EXPECT_EQ(occurrences(raw, "HTTP/1.1 400 "), 1) << raw;  // the login without a document
    EXPECT_EQ(query(db_, "SELECT icode FROM stock"),
              (std::vector<std::vector<std::string>>{{"ASKED"}}));

    std::string old =
        request_head(port, "/api/xml/upload/shop",
                     "Expect: 100-continue\r\nCookie: " + cookie +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
        body;
    // The first match is in the request line, so the request's own version is what changes.
    old.replace(old.find("HTTP/1.1"), 8, "HTTP/1.0");
    RawClient older(port);
    ASSERT_TRUE(older.send(old));
    const std::string raw_old = older.receive_all(std::chrono::seconds(30));
    // The stream must begin with the final status. An interim 100 would come before it, and
    // HTTP/1.0 clients don't know that reply.
    EXPECT_EQ(raw_old.rfind("HTTP/1.1 200 ", 0), 0u) << raw_old;
    EXPECT_EQ(occurrences(raw_old, "Connection: close"), 1) << raw_old;  // HTTP/1.0 closes
    EXPECT_TRUE(older.peer_closed());
}

TEST(SandboxBodies, AChunkedBodyIsHeldToTheLimitToo) {
    TempDir tmp;
    add_merchant(tmp / "s.db", "shop", "admin", kPassword);
    Sandbox server(tmp / "s.db", {"--max-body", "100000"});
    const std::string cookie = shop_session(server.port());
    ASSERT_FALSE(cookie.empty());
    // The body grows with n: 1,000 customers make about 85,000 bytes, below the limit of 100,000;
    // 1,500 make about 128,000 and 20,000 about 1.7 million.
    const auto customers = [](int n) {
        std::string body = "<REQUEST>";
        for (int i = 0; i < n; ++i) {
            body += "<CUSTOMER><CUSTID>C" + std::to_string(i) +
                    "</CUSTID><NAME>a customer with a longish name</NAME></CUSTOMER>";
        }
        return body + "</REQUEST>";
    };
    struct Case {
        const char* name;
        int customers;  // about 80 bytes each
        int status;
        const char* count;
    } cases[] = {
        {"within the limit", 1000, 200, "1000"},
        {"over the limit", 1500, 413, "0"},
        {"far over the limit", 20000, 413, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = customers(c.customers);
        std::string chunked;
        // Cuts the body into chunks of 8,192 bytes, written "2000" in hexadecimal, with a shorter
        // last one. No header gives the total, so the server has to add up what it reads and stop
        // once that passes the limit.
        for (std::size_t at = 0; at < body.size(); at += 8192) {
            const std::string piece = body.substr(at, 8192);
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            chunked += size + piece + "\r\n";
        }
        chunked += "0\r\n\r\n";
        // The result of the send below isn't checked, since a server that refuses early may close
        // the connection while chunks are still being sent. The reply is what counts.
        RawClient client(server.port());
        // NOLINTBEGIN(performance-inefficient-string-concatenation): a test request per case
        client.send(request_head(server.port(), "/api/xml/upload/shop",
                                 "Connection: close\r\nTransfer-Encoding: chunked\r\nCookie: " +
                                     cookie + "\r\n") +
                    chunked);
        // NOLINTEND(performance-inefficient-string-concatenation)
        expect_reply(client, c.status, c.count);
    }
    // Exactly the customers of the first case. The longer bodies held the same ids and more, so a
    // part of them stored before the refusal would raise the number.
    EXPECT_EQ(query(tmp / "s.db", "SELECT count(*) FROM customers")[0][0], "1000");
}

// Runs `drip` on every connection once each `interval` until stopped, or for `limit` at most.
class Dripper {
  public:
    // The clients are held by reference and used from the thread, so the vector must outlive this
    // object and not change while it runs. Tests declare the vector first, which makes the Dripper
    // end before it. The drip text is copied.
    Dripper(std::vector<std::unique_ptr<RawClient>>& clients, const std::string& drip,
            std::chrono::milliseconds interval, std::chrono::seconds limit)
        : thread_([&clients, drip, interval, limit, this] {
              const auto end = std::chrono::steady_clock::now() + limit;
              while (!stop_ && std::chrono::steady_clock::now() < end) {
                  // A failed send is ignored: the server may have closed the connection, which is
                  // what some tests are waiting for.
                  for (auto& c : clients) c->send(drip);
                  std::this_thread::sleep_for(interval);
              }
          }) {}
    // Ends the thread before the members go. The wait can last about one interval, as the flag is
    // looked at between sleeps.
    ~Dripper() {
        stop_ = true;
        thread_.join();
    }

  private:
    // Must be declared before the thread: members are set up in this order, and the thread reads
    // the flag as soon as it starts.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A login and a download on fresh connections, with a bound of their own on each reply.
// Returns the orders reply, or an empty one when a reply did not come within `limit`.
HttpReply login_and_fetch_orders(int port, std::chrono::seconds limit,
                                 const std::string& source = "127.0.0.1") {
    // The source address matters because failed logins are limited per address: a caller can keep
    // its login apart from a flood coming from elsewhere. The limit applies to each of the two
    // replies, so the call may take up to twice as long.
    RawClient login(port, source);
    login.send(request(port, "/api/xml/login/shop", login_document("admin", kPassword, "shop")));
    const HttpReply logged_in = parse_reply(login.receive_all(limit));
    if (logged_in.session_cookie().empty()) return {};
    RawClient fetch(port, source);
    fetch.send(request(port, kOrdersTarget, kOrdersRequest, logged_in.session_cookie()));
    return parse_reply(fetch.receive_all(limit));
}

// A hundred connections that send nothing, or drip header lines, hold a thread each; everyone
// else is still served at once.
TEST_F(SandboxServer, SlowAndIdleConnectionsDoNotHoldUpOtherClients) {
    // The second opening is the first 40 characters of a head. None of the dripped text contains
    // the blank line that would end it, so that head stays unfinished however long the drip goes
    // on.
    struct Case {
        const char* name;
        std::string opening, drip;
    } cases[] = {
        {"idle connections", "", ""},
        {"header lines dripped", request_head(server_->port(), kOrdersTarget, "").substr(0, 40),
         "X-Slow: 1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seed(db_, "orders", "shop", 5);
        std::vector<std::unique_ptr<RawClient>> slow;
        for (int i = 0; i < 100; ++i) {
            slow.push_back(std::make_unique<RawClient>(server_->port()));
            if (!c.opening.empty()) slow.back()->send(c.opening);
        }
        // An optional, since the idle case needs no drip. It is declared after the connections and
        // so destroyed before them, which stops the thread while they still exist.
        std::optional<Dripper> dripper;
        if (!c.drip.empty()) {
            dripper.emplace(slow, c.drip, std::chrono::milliseconds(500), std::chrono::seconds(30));
        }
        // Far more than it takes; a server with a thread per connection and no more than a few
        // threads would still be busy with the slow ones.
        const HttpReply r = login_and_fetch_orders(server_->port(), std::chrono::seconds(15));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(occurrences(r.body, "<ORDER>"), 5) << r.body;
    }
}

// The entries of a folder of /proc (a process's descriptors or threads).
std::size_t entries(const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// Idle connections hold no worker: with 3,000 of them open a login is still served at once, and
// the server's threads stay few, while they are open and after they closed.
TEST(SandboxConnections, ThreeThousandIdleConnectionsHoldNoWorker) {
    constexpr std::size_t kIdle = 3000;
    // This process holds them all, too.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    // Room for 200 descriptors beyond the connections themselves. Where even the hard limit is
    // lower, the test stops here with the reason, and not later with connections that fail.
    ASSERT_GE(files.rlim_max, kIdle + 200) << "the hard limit of open files is too low";
    files.rlim_cur = files.rlim_max;
    // Raises the soft limit of the whole test process. This comes before the server is started
    // because a child process inherits its parent's limits, and the server needs as many
    // descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

    TempDir tmp;
    add_merchant(tmp / "s.db", "shop", "admin", kPassword);
    Sandbox server(tmp / "s.db");
    const fs::path proc = "/proc/" + std::to_string(server.pid());
    std::vector<std::unique_ptr<RawClient>> idle;
    for (std::size_t i = 0; i < kIdle; ++i)
        idle.push_back(std::make_unique<RawClient>(server.port()));
    // The server took them in (it holds a descriptor for each).
    const auto accepted_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A connection can succeed for the client while it still waits in the kernel's queue. Counting
    // the server's descriptors shows that it was accepted.
    while (entries(proc / "fd") < kIdle && std::chrono::steady_clock::now() < accepted_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(entries(proc / "fd"), kIdle);

    // A generous bound: a server that gave each idle connection a thread, with the threads all
    // taken, would answer only once keep-alive times passed.
    RawClient login(server.port());
    login.send(
        request(server.port(), "/api/xml/login/shop", login_document("admin", kPassword, "shop")));
    const HttpReply r = parse_reply(login.receive_all(std::chrono::seconds(10)));
    EXPECT_EQ(element_text(r.body, "COUNT"), "1") << r.body;
    // One entry in "task" is one thread. Fewer than 100 of them beside 3,000 connections rules out
    // a thread for each.
    EXPECT_LT(entries(proc / "task"), 100u);

    idle.clear();
    const auto closed_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits until the server has begun to let go of its descriptors, so that the thread count
    // below is taken after the closing and not before it.
    while (entries(proc / "fd") >= kIdle && std::chrono::steady_clock::now() < closed_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto settled_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (entries(proc / "task") >= 100 && std::chrono::steady_clock::now() < settled_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LT(entries(proc / "task"), 100u);
    EXPECT_EQ(post(server.port(), "/api/xml/login/shop", login_document("admin", kPassword, "shop"))
                  .status,
              200);
}

// A request head that arrives in pieces is served once it is whole, wherever it was cut (the end
// of a head is looked for across the pieces).
TEST(SandboxConnections, AHeadArrivingInPiecesIsServedOnceWhole) {
    TempDir tmp;
    add_merchant(tmp / "s.db", "shop", "admin", kPassword);
    Sandbox server(tmp / "s.db");
    const std::string whole =
        request(server.port(), "/api/xml/login/shop", login_document("admin", kPassword, "shop"));
    // Position of the four characters that end the head. The cuts are offsets from here: end + 1
    // falls after the first CR and end + 4 after the whole mark.
    const std::size_t end = whole.find("\r\n\r\n");
    struct Case {
        const char* name;
        std::vector<std::size_t> cuts;  // where the request is cut into pieces
    };
    std::vector<Case> cases = {
        {"cut after the first CR of the end", {end + 1}},
        {"cut after the first CR LF of the end", {end + 2}},
        {"cut before the last LF", {end + 3}},
        {"cut after the head", {end + 4}},
        {"a byte at a time", {}},
    };
    // Fills the last case with every offset up to end + 3. Each byte of the head then goes out
    // alone except the final line feed, which leaves together with the body.
    for (std::size_t i = 1; i < end + 4; ++i) cases.back().cuts.push_back(i);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server.port());
        std::size_t from = 0;
        for (std::size_t cut : c.cuts) {
            client.send(whole.substr(from, cut - from));
            from = cut;
            // The pause keeps the pieces apart, as TCP may join bytes sent close together. A
            // single cut can afford 100 ms; with hundreds of them 1 ms each keeps the test short.
            std::this_thread::sleep_for(std::chrono::milliseconds(c.cuts.size() > 4 ? 1 : 100));
        }
        client.send(whole.substr(from));
        const HttpReply r = parse_reply(client.receive_all(std::chrono::seconds(30)));
        EXPECT_EQ(element_text(r.body, "COUNT"), "1") << r.body;
    }
}

// Workers grow with the requests in progress and end once those are done: 150 requests whose
// bodies wait hold 150 workers, and after they are answered the threads go back.
TEST(SandboxConnections, WorkersEndOnceTheirRequestsAreDone) {
    constexpr int kWaiting = 150;
    TempDir tmp;
    Sandbox server(tmp / "s.db");
    const fs::path tasks = "/proc/" + std::to_string(server.pid()) + "/task";
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kWaiting; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.port()));
        // The head is complete and declares a body of one byte that isn't sent yet. That makes the
        // request one in progress, unlike an idle connection.
        clients.back()->send(request_head(server.port(), "/api/xml/login/shop",
                                          "Connection: close\r\nContent-Length: 1\r\n"));
    }
    const auto busy_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (entries(tasks) < kWaiting && std::chrono::steady_clock::now() < busy_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // If the threads never got this far, the check at the end would prove nothing, so the test
    // stops here.
    ASSERT_GE(entries(tasks), static_cast<std::size_t>(kWaiting));
    // Supplies the missing byte to all of them. "x" is no login document, so the replies are 400,
    // and each connection is then closed.
    for (auto& c : clients) c->send("x");
    for (auto& c : clients) {
        EXPECT_EQ(parse_reply(c->receive_all(std::chrono::seconds(30))).status, 400);
    }
    const auto idle_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (entries(tasks) >= 100 && std::chrono::steady_clock::now() < idle_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LT(entries(tasks), 100u);
}

// A request head must arrive within --header-timeout however slowly it drips, and an idle
// connection lasts --keep-alive seconds.
TEST(SandboxConnections, SlowHeadsAndIdleConnectionsAreClosed) {
    TempDir tmp;
    // Both limits are one second, against the 15 seconds the test waits, so a slow machine doesn't
    // fail it.
    Sandbox server(tmp / "s.db", {"--header-timeout", "1", "--keep-alive", "1"});
    // The dripped lines come five times a second. A timer started afresh by every arrival would
    // never run out; the limit has to count from the start of the head.
    struct Case {
        const char* name;
        std::string opening, drip;
    } cases[] = {
        {"idle", "", ""},
        {"dripping a header line every 200 ms", "POST /api/xml/login/shop HTTP/1.1\r\n",
         "X-Slow: 1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<RawClient>> clients;
        clients.push_back(std::make_unique<RawClient>(server.port()));
        clients[0]->send(c.opening);
        std::optional<Dripper> dripper;
        if (!c.drip.empty()) {
            dripper.emplace(clients, c.drip, std::chrono::milliseconds(200),
                            std::chrono::seconds(15));
        }
        // Returns once the server closes or 15 seconds have passed. The check after it tells the
        // two apart.
        clients[0]->receive_all(std::chrono::seconds(15));
        EXPECT_TRUE(clients[0]->peer_closed());
    }
}

// A client that stops reading holds its reply at most --io-timeout seconds; its records wait for
// the next download.
TEST(SandboxConnections, AReplyTheClientDoesNotReadIsGivenUpAndItsRecordsWait) {
    TempDir tmp;
    add_merchant(tmp / "s.db", "shop", "admin", kPassword);
    seed(tmp / "s.db", "orders", "shop", 10000);
    Sandbox server(tmp / "s.db", {"--io-timeout", "1"});
    const std::string cookie = shop_session(server.port());
    ASSERT_FALSE(cookie.empty());
    // The small receive buffer can't take in a reply of 10,000 orders, and nothing is read from
    // this connection, so the server's writing must come to a halt.
    RawClient stalled(server.port(), "127.0.0.1", 16384);
    ASSERT_TRUE(stalled.send(request(server.port(), kOrdersTarget, kOrdersRequest, cookie)));
    const std::string remark = "10000 records not delivered";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The client is still connected during this wait. The remark can therefore come from the
    // time-out alone and not from a closed connection.
    while (occurrences(server.log(), remark) == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(occurrences(server.log(), remark), 1) << server.log();
    stalled.close();
    // A single request is enough, with no polling as elsewhere: the remark has been seen, so the
    // records must be waiting again.
    const HttpReply r = post(server.port(), kOrdersTarget, kOrdersRequest, cookie);
    EXPECT_EQ(occurrences(r.body, "<ORDER>"), 10000);
}

// A request head is held to 64 KiB: a client streaming header lines gets 400 and its connection
// closes, instead of the server keeping every line; a large head within the bound is served.
TEST(SandboxConnections, AnOverlongRequestHeadIsRefused) {
    TempDir tmp;
    add_merchant(tmp / "s.db", "shop", "admin", kPassword);
    Sandbox server(tmp / "s.db");
    struct Case {
        const char* name;
        int lines;  // of about 1 KB each
        int status;
        const char* count;
    } cases[] = {
        {"50 KB of header lines", 50, 200, "1"},
        {"100 KB of header lines", 100, 400, "0"},
        {"1 MB of header lines", 1000, 400, "0"},
    };
    // Each line has 1,009 bytes. Fifty make 50,450, below the 65,536 of 64 KiB with space for the
    // other headers; a hundred make 100,900 and go past it.
    const std::string line = "X-Pad: " + std::string(1000, 'p') + "\r\n";
    const std::string body = login_document("admin", kPassword, "shop");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string pad;
        for (int i = 0; i < c.lines; ++i) pad += line;
        RawClient client(server.port());
        // NOLINTBEGIN(performance-inefficient-string-concatenation): a test request per case
        client.send(request_head(server.port(), "/api/xml/login/shop",
                                 pad + "Connection: close\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n") +
                    body);
        // NOLINTEND(performance-inefficient-string-concatenation)
        const HttpReply r = expect_reply(client, c.status, c.count);
        if (c.status == 400) {
            // A bad login document gets 400 as well. The text shows that the size of the head was
            // the reason.
            EXPECT_EQ(element_text(r.body, "ERROR"), "request head over 64 KiB") << r.body;
        }
        EXPECT_TRUE(client.peer_closed());
    }
}

// One connection carries at most --keep-alive-requests requests; the last reply says so.
TEST(SandboxConnections, AConnectionCarriesAtMostTheKeepAliveRequests) {
    TempDir tmp;
    Sandbox server(tmp / "s.db", {"--keep-alive-requests", "2"});
    RawClient client(server.port());
    std::string three;
    // All three requests go out in one piece, before any reply. Each has an empty body and so gets
    // 400 if it is served at all.
    for (int i = 0; i < 3; ++i) {
        three += request_head(server.port(), "/api/xml/login/shop", "Content-Length: 0\r\n");
    }
    ASSERT_TRUE(client.send(three));
    const std::string raw = client.receive_all(std::chrono::seconds(30));
    EXPECT_TRUE(client.peer_closed());
    // Two replies to three requests: the third is dropped with the connection. The one
    // "Connection: close" tells the client that no more replies follow.
    EXPECT_EQ(occurrences(raw, "HTTP/1.1 400"), 2) << raw;  // a login without a document
    EXPECT_EQ(occurrences(raw, "Connection: close"), 1) << raw;
}

// Wrong passwords from one address soon get 429 with Retry-After, unchecked; a merchant on another
// address logs in and downloads meanwhile.
TEST_F(SandboxServer, AFloodOfFailedLoginsIsLimitedPerAddress) {
    seed(db_, "orders", "shop", 5);
    std::atomic<bool> stop{false};
    // Written by a hundred threads at once, hence atomic. A 401 counts as checked, because the
    // password was compared; a 429 counts as limited.
    std::atomic<int> checked{0}, limited{0}, retry_after_missing{0};
    std::vector<std::thread> flood;
    flood.reserve(100);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        flood.emplace_back([&] {
            for (int n = 0; n < 50 && !stop; ++n) {
                RawClient c(server_->port(), "127.0.0.2");
                c.send(request(server_->port(), "/api/xml/login/shop",
                               login_document("admin", "wrong", "shop")));
                const HttpReply r = parse_reply(c.receive_all(std::chrono::seconds(30)));
                if (r.status == 401) ++checked;
                if (r.status == 429) {
                    ++limited;
                    const auto it = r.headers.find("retry-after");
                    if (it == r.headers.end() || std::stoi(it->second) < 1) ++retry_after_missing;
                }
            }
        });
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for the first 429, so that the login below happens while the limit is in force and not
    // before it was reached.
    while (limited == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const HttpReply r = login_and_fetch_orders(server_->port(), std::chrono::seconds(15));
    stop = true;
    // Until this point nothing may leave the test early: destroying a std::thread that wasn't
    // joined ends the whole program. It also makes the counters final before they are read.
    for (std::thread& t : flood) t.join();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    EXPECT_EQ(occurrences(r.body, "<ORDER>"), 5) << r.body;
    EXPECT_GT(limited, 0);
    EXPECT_EQ(retry_after_missing, 0);
    // Ten in a row, then one each 6 s (the defaults).
    EXPECT_LE(checked, 10 + seconds / 6 + 1);
}

TEST(SandboxCommandLine, TellsItsVersionAndShowsExamples) {
    const RunResult version = run({sandbox_program(), "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("bridge-sandbox ", 0), 0u) << version.out;
    EXPECT_NE(version.out.find_first_of("0123456789"), std::string::npos);
    const RunResult help = run({sandbox_program(), "--help"});
    EXPECT_EQ(help.status, 0);
    // One piece from each part of the help, so a command dropped from the text is noticed. The
    // whole help is printed on failure.
    for (const char* part : {"Examples:", "add-merchant --db", "seed orders", "serve --db"}) {
        EXPECT_NE(help.out.find(part), std::string::npos) << part << "\n" << help.out;
    }
}

TEST_F(SandboxServer, DownloadRequestsThatDoNotFitAreRefusedWithoutDelivering) {
    // This one order passes through all the refusals below. The download at the end must still
    // bring it, which shows that none of them marked it.
    seed(db_, "orders", "shop", 1);
    const std::string cookie = session();
    // 400 is for requests that contradict themselves or the session's merchant, or that can't be
    // read; 401 is for the case without a session, whose document would otherwise fit.
    struct Case {
        const char* name;
        std::string target, body;
        int status;
    } cases[] = {
        {"unknown type", "/api/xml/download/shop?type=xvchdll&mode=dll&comp=CO",
         "<REQUEST><GETORDERS><MERCH>shop</MERCH></GETORDERS></REQUEST>", 400},
        {"no type", "/api/xml/download/shop", "<REQUEST><GETORDERS/></REQUEST>", 400},
        {"payments request for orders", "/api/xml/download/shop?type=svchdll&mode=dll&comp=CO",
         "<REQUEST><GETPAYMENTS><MERCH>shop</MERCH></GETPAYMENTS></REQUEST>", 400},
        {"other MERCH", "/api/xml/download/shop?type=svchdll&mode=dll&comp=CO",
         "<REQUEST><GETORDERS><MERCH>mall</MERCH></GETORDERS></REQUEST>", 400},
        {"not XML", "/api/xml/download/shop?type=svchdll&mode=dll&comp=CO", "GETORDERS", 400},
        {"no session", "/api/xml/download/shop?type=svchdll&mode=dll&comp=CO",
         "<REQUEST><GETORDERS><MERCH>shop</MERCH></GETORDERS></REQUEST>", 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cookie is left out for the case named "no session"; renaming that case means
        // changing the comparison here too.
        const HttpReply r = post(server_->port(), c.target, c.body,
                                 std::string(c.name) == "no session" ? "" : cookie);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(element_text(r.body, "COUNT"), "0") << r.body;
        EXPECT_TRUE(element_text(r.body, "ERROR").has_value());
        EXPECT_EQ(occurrences(r.body, "<ORDER>"), 0);
    }
    EXPECT_EQ(occurrences(get_orders(cookie).body, "<ORDER>"), 1);
}

TEST_F(SandboxServer, APercentEncodedMerchantIdIsDecodedOnce) {
    add_merchant(db_, "my shop/2", "admin", kPassword);
    // This id really contains "%20". A server that decoded twice would turn its encoded form into
    // "my shop", which is no merchant here, and the last login would fail.
    add_merchant(db_, "my%20shop", "admin", "other-password");
    // The "%2F" is a slash within the id. The path must be split before it is decoded, or the
    // merchant would end at "my shop".
    const HttpReply r = post(server_->port(), "/api/xml/login/my%20shop%2F2",
                             login_document("admin", kPassword, "my shop/2"));
    EXPECT_EQ(element_text(r.body, "COUNT"), "1") << r.body;
    // In the document the id stands plainly, without percent signs. It has to be compared with the
    // decoded form of the one in the path.
    const HttpReply up = upload(
        "<REQUEST><STOCK><ICODE>I1</ICODE><MERCH>my "
        "shop/2</MERCH><COMP>CO</COMP></STOCK></REQUEST>",
        r.session_cookie(), "my%20shop%2F2");
    EXPECT_EQ(element_text(up.body, "COUNT"), "1") << up.body;
    EXPECT_EQ(query(db_, "SELECT merchant FROM stock"),
              (std::vector<std::vector<std::string>>{{"my shop/2"}}));
    // "%2520" is "%20" after one decoding, which names the other merchant.
    const HttpReply literal = post(server_->port(), "/api/xml/login/my%2520shop",
                                   login_document("admin", "other-password", "my%20shop"));
    EXPECT_EQ(element_text(literal.body, "COUNT"), "1") << literal.body;
}

TEST_F(SandboxServer, OtherPathsGetAWellFormedCountZero) {
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/api/xml/nothing/shop"}, {"GET", "/api/xml/login/shop"}, {"POST", "/"}}) {
        // NOLINTBEGIN(performance-inefficient-string-concatenation): a trace per case
        SCOPED_TRACE(method + " " + target);
        // NOLINTEND(performance-inefficient-string-concatenation)
        const HttpReply r = post(server_->port(), target, "<REQUEST/>", "", method);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(element_text(r.body, "COUNT"), "0") << r.body;
    }
}

TEST_F(SandboxServer, TheDatabaseAndTheLogHoldNoPassword) {
    add_merchant(db_, "mall", "admin", kPassword);
    const std::string cookie = session();
    login("shop", "a-wrong-Pa55-guess");
    upload("<REQUEST><STOCK><ICODE>SECRET-BODY-TEXT</ICODE><MERCH>shop</MERCH></STOCK></REQUEST>",
           cookie);
    // The server is stopped before its files are searched, so that all it had to write is there.
    // The result is its exit status.
    EXPECT_EQ(server_->stop(), 0);

    // Every file of the database (the main file and any journal) is free of the password and the
    // session token.
    const std::string token = cookie.substr(cookie.find('=') + 1);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(tmp_.path())) {
        // Takes the files whose names begin with the database's, which includes journals named
        // after it, and skips anything else in the folder.
        if (entry.path().filename().string().rfind("sandbox.db", 0) != 0) continue;
        ++files;
        const std::string bytes = read_text(entry.path());
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(bytes.find(kPassword), std::string::npos);
        EXPECT_EQ(bytes.find("a-wrong-Pa55-guess"), std::string::npos);
        EXPECT_EQ(bytes.find(token), std::string::npos);
    }
    // Without this the test would pass if the loop had matched no file at all.
    EXPECT_GE(files, 1);
    // Salted, slow hashes: the same password under two accounts gives two salts and two keys.
    const auto rows = query(db_,
                            "SELECT hex(salt), iterations, hex(key), length(salt), length(key) "
                            "FROM accounts ORDER BY merchant");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[0][0], rows[1][0]);
    EXPECT_NE(rows[0][2], rows[1][2]);
    for (const auto& row : rows) {
        // Keeps the cost of trying passwords from being lowered unnoticed. The lengths below are
        // in bytes, and query() returns numbers as text.
        EXPECT_GE(std::stoi(row[1]), 100000);
        EXPECT_EQ(row[3], "16");
        EXPECT_EQ(row[4], "32");
    }
    const std::string log = server_->log();
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    EXPECT_EQ(log.find("a-wrong-Pa55-guess"), std::string::npos);
    EXPECT_EQ(log.find("SECRET-BODY-TEXT"), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos);
}

TEST_F(SandboxServer, LogsOneLinePerRequestWithPathStatusAndRecords) {
    seed(db_, "orders", "shop", 2);
    const std::string cookie = session();
    upload("<REQUEST><STOCK><ICODE>I1</ICODE></STOCK><STOCK><ICODE>I2</ICODE></STOCK></REQUEST>",
           cookie);
    // Sent without a session, so that a refused request is shown to be logged as well, with 401
    // and no records.
    upload("<REQUEST/>", "");
    // The company is spelt so that it can be searched for in the log. From the query string, the
    // log line carries just the type.
    post(server_->port(), "/api/xml/download/shop?type=svchdll&mode=dll&comp=SECRETCOMPANY",
         "<REQUEST><GETORDERS><MERCH>shop</MERCH></GETORDERS></REQUEST>", cookie);
    EXPECT_EQ(server_->stop(), 0);
    std::vector<std::string> requests;
    std::istringstream lines(server_->log());
    for (std::string line; std::getline(lines, line);) {
        // Other lines, such as those about starting and stopping, lack " POST " and are left out.
        // The rest must match the four requests in the order they were made; each was answered
        // before the next was sent.
        if (line.find(" POST ") != std::string::npos) requests.push_back(line);
    }
    ASSERT_EQ(requests.size(), 4u) << server_->log();
    const char* expected[] = {
        " POST /api/xml/login/shop 200 records=1 ",
        " POST /api/xml/upload/shop 200 records=2 ",
        " POST /api/xml/upload/shop 401 records=0 ",
        " POST /api/xml/download/shop type=svchdll 200 records=2 ",
    };
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i]);
        EXPECT_NE(requests[i].find(expected[i]), std::string::npos);
        EXPECT_EQ(requests[i].find('T'), 10u);  // ISO 8601 time first
    }
    EXPECT_EQ(server_->log().find("SECRETCOMPANY"), std::string::npos);
}

TEST(SandboxSignals, StopsCleanlyOnSigintAndSigterm) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        TempDir tmp;
        Sandbox server(tmp / "s.db");
        // A request is served first, so the signal reaches a server that is fully running and has
        // already done some work.
        EXPECT_EQ(post(server.port(), "/", "").status, 404);
        // Exit status 0 means that the server handled the signal itself. A process ended by the
        // signal's default action wouldn't have one.
        EXPECT_EQ(server.stop(sig), 0);
        EXPECT_NE(server.log().find("bridge-sandbox: stopped"), std::string::npos) << server.log();
    }
}

TEST(SandboxCommandLine, TakesPasswordsFromAFileOrTheEnvironmentOnly) {
    TempDir tmp;
    const fs::path db = tmp / "s.db";
    const std::string exe = sandbox_program();
    // Status 2 means that the command line itself is wrong, as with a password option; status 1
    // means that it was understood but couldn't be carried out. A variable that is set but empty
    // counts as no password. The message is looked for in the error stream even for the case that
    // succeeds.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        const char* err_part;
    } cases[] = {
        {"no password",
         {"--merchant", "m", "--user", "u"},
         {{"ORLIVEX_SANDBOX_PASSWORD", ""}},
         1,
         "no password"},
        {"password option",
         {"--merchant", "m", "--user", "u", "--password", "x"},
         {},
         2,
         "--password"},
        {"from the environment",
         {"--merchant", "m", "--user", "u"},
         {{"ORLIVEX_SANDBOX_PASSWORD", "envpw"}},
         0,
         "added user u"},
        {"empty file",
         {"--merchant", "m", "--user", "v", "--password-file", (tmp / "empty").string()},
         {},
         1,
         "empty"},
        {"missing file",
         {"--merchant", "m", "--user", "v", "--password-file", (tmp / "none").string()},
         {},
         1,
         "cannot read"},
    };
    // The file isn't of zero length: it holds one line break. That break isn't part of a password,
    // so nothing is left and the file counts as empty.
    write_text(tmp / "empty", "\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{exe, "add-merchant", "--db", db.string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run(argv, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
    // The account made from the environment logs in.
    Sandbox server(db);
    EXPECT_EQ(element_text(
                  post(server.port(), "/api/xml/login/m", login_document("u", "envpw", "m")).body,
                  "COUNT"),
              "1");
}

TEST(SandboxCommandLine, ServesAnInMemoryDatabaseSetUpFromItsOptions) {
    TempDir tmp;
    // The login below sends the password without this line break, so the server must have removed
    // it when reading the file.
    write_text(tmp / "pw", "memory-pw\n");
    // Another process can't open a database that lives in the server's memory, so neither the seed
    // command nor query() could reach it. Account and orders must come from the server's own
    // options.
    Sandbox server(":memory:", {"--merchant", "m", "--user", "u", "--password-file",
                                (tmp / "pw").string(), "--orders", "2", "--company", "CO"});
    const HttpReply login =
        post(server.port(), "/api/xml/login/m", login_document("u", "memory-pw", "m"));
    ASSERT_EQ(element_text(login.body, "COUNT"), "1");
    const HttpReply orders =
        post(server.port(), "/api/xml/download/m?type=svchdll&mode=dll&comp=CO",
             "<REQUEST><GETORDERS><MERCH>m</MERCH><COMPANY>CO</COMPANY></GETORDERS></REQUEST>",
             login.session_cookie());
    EXPECT_EQ(occurrences(orders.body, "<ORDER>"), 2) << orders.body;
    // If the name were taken for a path, a file called ":memory:" would appear in the working
    // directory.
    EXPECT_FALSE(fs::exists(":memory:"));
}

TEST(SandboxCommandLine, ABodyOverTheLimitGetsAWellFormedCountZero) {
    TempDir tmp;
    add_merchant(tmp / "s.db", "shop", "admin", kPassword);
    Sandbox server(tmp / "s.db", {"--max-body", "200"});
    const std::string cookie = shop_session(server.port());
    ASSERT_FALSE(cookie.empty());
    // The limit itself is allowed: 201 bytes are refused with 413, while the 200 sent next are
    // read and then get 400, because a row of x is no XML.
    const HttpReply big =
        post(server.port(), "/api/xml/upload/shop", std::string(201, 'x'), cookie);
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(element_text(big.body, "COUNT"), "0") << big.body;
    EXPECT_EQ(post(server.port(), "/api/xml/upload/shop", std::string(200, 'x'), cookie).status,
              400);
    // Without a session the size does not matter: the body is never read.
    EXPECT_EQ(post(server.port(), "/api/xml/upload/shop", std::string(201, 'x')).status, 401);
}

TEST(SandboxCommandLine, SeedsFromAFile) {
    TempDir tmp;
    const fs::path db = tmp / "s.db";
    add_merchant(db, "m", "u", "pw-for-seed");
    // The line breaks and blanks between the elements belong to the layout of the file and don't
    // come back in the download. The escaped ampersand does, in escaped form again.
    write_text(tmp / "orders.xml",
               "<ORDERS>\n  <ORDER><ORDERNO>W-1</ORDERNO><NOTE>call &amp; ask</NOTE></ORDER>\n"
               "  <ORDER><ORDERNO>W-2</ORDERNO></ORDER>\n</ORDERS>\n");
    write_text(tmp / "bad.xml", "<ORDERS><PAYMENT/></ORDERS>");
    const std::string exe = sandbox_program();
    const RunResult ok = run({exe, "seed", "orders", "--db", db.string(), "--merchant", "m",
                              "--file", (tmp / "orders.xml").string()});
    EXPECT_EQ(ok.status, 0) << ok.err;
    const RunResult bad = run({exe, "seed", "orders", "--db", db.string(), "--merchant", "m",
                               "--file", (tmp / "bad.xml").string()});
    // A file with the wrong contents is a failure in the work, status 1. Giving no file at all is
    // a wrong command line, status 2, as the third run shows.
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("expected ORDER"), std::string::npos) << bad.err;
    const RunResult neither = run({exe, "seed", "orders", "--db", db.string(), "--merchant", "m"});
    EXPECT_EQ(neither.status, 2);

    Sandbox server(db);
    const HttpReply login =
        post(server.port(), "/api/xml/login/m", login_document("u", "pw-for-seed", "m"));
    const HttpReply orders =
        post(server.port(), "/api/xml/download/m?type=svchdll&mode=dll&comp=X",
             "<REQUEST><GETORDERS><MERCH>m</MERCH><COMPANY>X</COMPANY></GETORDERS></REQUEST>",
             login.session_cookie());
    // Comparing the whole body checks several things at once: the order of the records, the order
    // of their elements, and that the refused file left nothing behind.
    EXPECT_EQ(orders.body,
              "<ORDERS><ORDER><ORDERNO>W-1</ORDERNO><NOTE>call &amp; ask</NOTE></ORDER><ORDER>"
              "<ORDERNO>W-2</ORDERNO></ORDER></ORDERS>");
}

}  // namespace
}  // namespace sandbox_test
