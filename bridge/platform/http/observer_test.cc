/*
 * Checks the masking of request and reply text, the log line, trace and raw reply written to
 * descriptors that environment variables name, and when those descriptors may be written. Most
 * tests start a local server, set a variable inside a block with ScopedEnv, run an exchange
 * through http::create_request and read back what arrived through a pipe or a temporary file.
 * After the block, named_descriptor is called while the variable is unset, and the descriptor is
 * closed after that; the order lets a later test use the same number for another file. Kept and
 * streamed sends are held to the same output.
 */
#include "observer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "automation/error.h"
#include "automation/text.h"
#include "http/body.h"
#include "http/request.h"
#include "scoped_env.h"
#include "test_http_server.h"

namespace {

using http::detail::masked;
using http::detail::without_user;
using http::testing::Reply;
using http::testing::ScopedEnv;
using http::testing::TestHttpServer;

// The expected texts fix the rules of the masking: the tags and their attributes stay, a masked
// text becomes three stars whatever its length (even an empty one, so its length is not told), a
// self-closing element has no text to mask, and names match whole and by letter case. A body that
// ends inside a named element is masked up to its end.
TEST(HttpObserver, MaskedReplacesTheTextOfTheNamedElementsOnly) {
    const std::vector<std::string> names = {"PASSWORD", "PIN"};
    struct Case {
        const char* name;
        std::string body, expected;
    };
    const std::vector<Case> cases = {
        {"a password", "<L><USER>u</USER><PASSWORD>s3cr&amp;t</PASSWORD></L>",
         "<L><USER>u</USER><PASSWORD>***</PASSWORD></L>"},
        {"two names, twice", "<PIN>1</PIN><PASSWORD>a</PASSWORD><PIN>2</PIN>",
         "<PIN>***</PIN><PASSWORD>***</PASSWORD><PIN>***</PIN>"},
        {"attributes", "<PASSWORD kind=\"x\">abc</PASSWORD>",
         "<PASSWORD kind=\"x\">***</PASSWORD>"},
        {"an empty element", "<PASSWORD></PASSWORD><PASSWORD/>",
         "<PASSWORD>***</PASSWORD><PASSWORD/>"},
        {"a longer name is another element", "<PASSWORDHINT>h</PASSWORDHINT>",
         "<PASSWORDHINT>h</PASSWORDHINT>"},
        {"an end tag of a longer name inside", "<PASSWORD>a</PASSWORDX>b</PASSWORD>",
         "<PASSWORD>***</PASSWORD>"},
        {"letter case counts", "<password>p</password>", "<password>p</password>"},
        {"cut short: nothing after is shown", "<PASSWORD>abc", "<PASSWORD>***"},
        {"no element", "plain text < 5", "plain text < 5"},
    };
    // Each case is run in one call and then fed in two parts to a fresh Masker, once for every
    // place the body can be cut, so both ways have to give the same text.
    for (const Case& c : cases) {
        EXPECT_EQ(masked(c.body, names), c.expected) << c.name;
        // A trace masks a body as it passes: split anywhere, the same text.
        for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
            // A Masker carries state from one feed to the next, such as a tag that began in the
            // first part, so each cut needs a new one. At cut 0 the first part is empty and at cut
            // == size the second one is; both are valid input.
            http::detail::Masker m(names);
            std::string out;
            m.feed(std::string_view(c.body).substr(0, cut), out);
            m.feed(std::string_view(c.body).substr(cut), out);
            // The output counts as complete only after finish, because a feed cannot know whether
            // more bytes follow, as in the case that is cut short inside PASSWORD.
            m.finish(out);
            EXPECT_EQ(out, c.expected) << c.name << ", cut at " << cut;
        }
    }
}

TEST(HttpObserver, WithoutUserDropsTheUserAndPasswordOfTheUrl) {
    // The URL comes back as libcurl writes it, not as a cut-out of the input: the scheme is in
    // lower case, an empty path becomes "/", and options after the user (";o=1") go with the user,
    // while port, query and fragment stay. An "@" in the query is not taken for the end of a user.
    // A URL that cannot be parsed is replaced whole by a fixed text, since there is no telling
    // where its password stands.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://u:p@shop.example/api/x", "https://shop.example/api/x"},
        {"http://u@h:8080/", "http://h:8080/"},
        {"http://h/path?a=b@c", "http://h/path?a=b@c"},
        {"http://h", "http://h/"},
        {"http://u:p@h@x/y", "(a URL libcurl cannot read)"},
        {"HTTP://u;o=1:p@h:81/a?b#c", "http://h:81/a?b#c"},
        {"not a URL, u:p@h", "(a URL libcurl cannot read)"},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(without_user(url), expected) << url;
}

// Everything a pipe holds until its writing end is closed; the reading end is closed after.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    // read returns 0 only when every writing end is closed, so callers close theirs first; with
    // one still open this loop would wait for ever. An error (-1) ends it as well.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return out;
}

// The line per request and the trace, on the descriptors the settings name.
TEST(HttpObserver, ARequestIsLoggedAndTracedWithThePasswordMasked) {
    // The reply repeats a PASSWORD element so that masking is checked in both directions, beside a
    // COUNT that has to stay readable.
    TestHttpServer server([](const http::testing::RecordedRequest&) {
        return Reply::ok("<R><PASSWORD>echoed</PASSWORD><COUNT>1</COUNT></R>");
    });
    int log[2], trace[2];
    // Nothing reads the pipes while the request runs, so all that is logged and traced has to fit
    // in a pipe's buffer; a write to a full pipe would block.
    ASSERT_EQ(pipe(log), 0);
    ASSERT_EQ(pipe(trace), 0);
    {
        const ScopedEnv log_fd("ORLIVEX_HTTP_LOG_FD", std::to_string(log[1]).c_str());
        const ScopedEnv trace_fd("ORLIVEX_HTTP_TRACE_FD", std::to_string(trace[1]).c_str());
        // Only USER is named here. The trace is expected to mask PASSWORD as well, so the setting
        // adds to the names that are masked without it.
        const ScopedEnv mask("ORLIVEX_HTTP_TRACE_MASK", "USER");
        auto request = http::create_request(u"msxml2.xmlhttp");
        const std::string url = server.url("/login");
        request->open(u"post", automation::from_utf8(url), false, std::nullopt, std::nullopt);
        request->send_utf8("<L><USER>clerk</USER><PASSWORD>hunter2</PASSWORD></L>");
        EXPECT_EQ(request->status(), 200);
    }
    // The settings went out of scope with the block above. Looking them up again makes the library
    // drop the old numbers before the pipes are closed, so that it does not hold on to numbers the
    // system will hand out again.
    http::detail::named_descriptor(http::detail::Named::log);
    http::detail::named_descriptor(http::detail::Named::trace);
    close(log[1]);
    close(trace[1]);
    const std::string line = drain(log[0]);
    const std::string traced = drain(trace[0]);
    // The sizes are those of the real bodies, not of the masked ones: the request is 53 bytes with
    // "clerk" and "hunter2" in it, the reply 50 with "echoed". Port and time differ from run to
    // run, so they are matched as digits.
    EXPECT_TRUE(std::regex_match(line, std::regex("POST http://127\\.0\\.0\\.1:\\d+/login 200, 53 "
                                                  "bytes sent, 50 received, \\d+ ms\n")))
        << line;
    // The trace closes each record with the very line the log gets, so the two can be matched up.
    EXPECT_TRUE(traced.ends_with("--- end ---\n" + line)) << traced;
    EXPECT_NE(traced.find("<L><USER>***</USER><PASSWORD>***</PASSWORD></L>"), std::string::npos)
        << traced;
    EXPECT_NE(traced.find("<R><PASSWORD>***</PASSWORD><COUNT>1</COUNT></R>"), std::string::npos)
        << traced;
    EXPECT_EQ(traced.find("hunter2"), std::string::npos);
}

// What the descriptors received for one exchange, with the time taken
// written as "N ms", so that two exchanges can be compared.
struct Watched {
    std::string line, traced;
};

// Collects a streamed reply as the sink is given it.
struct Collect final : http::BodySink {
    std::string body;
    // A new beginning drops what was collected before, so the body held at the end is that of one
    // reply.
    void begin(std::string_view, long long) override { body.clear(); }
    void piece(std::string_view bytes) override { body.append(bytes); }
};

// Runs `exchange` with fresh pipes for the log and the trace and returns what came through them.
// The writing ends are closed before drain reads, and the settings are gone before that, for the
// reasons the first of these tests shows.
Watched watch(const std::function<void()>& exchange) {
    int log[2], trace[2];
    // An ASSERT cannot be used in a function that returns a value. The empty result makes the
    // callers fail instead, since an empty line does not match the form they expect.
    if (pipe(log) != 0 || pipe(trace) != 0) return {};
    {
        const ScopedEnv log_fd("ORLIVEX_HTTP_LOG_FD", std::to_string(log[1]).c_str());
        const ScopedEnv trace_fd("ORLIVEX_HTTP_TRACE_FD", std::to_string(trace[1]).c_str());
        const ScopedEnv mask("ORLIVEX_HTTP_TRACE_MASK", "USER");
        exchange();
    }
    // The library sees the settings gone, so the numbers may name new pipes next time.
    http::detail::named_descriptor(http::detail::Named::log);
    http::detail::named_descriptor(http::detail::Named::trace);
    close(log[1]);
    close(trace[1]);
    Watched w{drain(log[0]), drain(trace[0])};
    // A line ending in ", 12 ms" becomes ", N ms". The time is the one part that may differ
    // between two equal exchanges, and the trace holds it too, in its last line.
    const std::regex ms(", \\d+ ms\n");
    w.line = std::regex_replace(w.line, ms, ", N ms\n");
    w.traced = std::regex_replace(w.traced, ms, ", N ms\n");
    return w;
}

// A streamed reply is logged and traced as the same reply taken whole: the
// line with the body's size, and in the trace the body as it came over the
// connection (the final reply's, after a redirect; the bytes, not their
// decoding), the request's password masked.
TEST(HttpObserver, AStreamedReplyIsLoggedAndTracedAsAKeptOne) {
    // The length is given because the text holds zero bytes, at which a plain literal would end.
    // It counts 2 bytes of byte order mark and 8 characters of 2 bytes each, 18 in all.
    const std::string utf16 = std::string("\xFF\xFE<\0R\0>\0\xE9\0<\0/\0R\0>\0", 18);
    struct Case {
        const char* name;
        std::string body, content_type;
        // `chunk` becomes the server reply's chunk_size, and `redirect` makes /login answer with a
        // 307 to /again, which then gives the body under test.
        std::size_t chunk;
        bool redirect;
    };
    const Case cases[] = {
        {"in one piece", "<R><PASSWORD>echoed</PASSWORD><COUNT>1</COUNT></R>", "text/xml", 0,
         false},
        {"chunked, in many pieces", "<R>" + std::string(3000, 'x') + "<COUNT>1</COUNT></R>",
         "text/xml", 7, false},
        {"UTF-16 bytes", utf16, "text/xml; charset=utf-16", 3, false},
        {"after a redirect with a body of its own", "<R><COUNT>2</COUNT></R>", "text/xml", 5, true},
        {"empty", "", "text/xml", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server([&](const http::testing::RecordedRequest& r) {
            // The moved reply has a body of its own, so that the test can tell whether it leaks
            // into the sink, the trace or the count of bytes received.
            if (c.redirect && r.target == "/login") {
                Reply moved = Reply::redirect("/again", 307);
                moved.body = "<MOVED>not this one</MOVED>";
                return moved;
            }
            Reply reply = Reply::ok(c.body, c.content_type);
            reply.chunk_size = c.chunk;
            return reply;
        });
        const std::string url = server.url("/login");
        const std::string request_body = "<L><USER>clerk</USER><PASSWORD>hunter2</PASSWORD></L>";
        // Both sends start from a request opened in the same way at the same server, so that a
        // difference between the two outputs can come only from how the reply was taken.
        const auto open = [&] {
            auto request = http::create_request(u"msxml2.xmlhttp");
            request->open(u"post", automation::from_utf8(url), false, std::nullopt, std::nullopt);
            return request;
        };
        // The kept send gives the reference that the streamed one is compared with below.
        const Watched kept = watch([&] { open()->send_utf8(request_body); });
        Collect sink;
        const Watched streamed = watch([&] {
            auto request = open();
            request->send_streaming(request_body, sink);
            EXPECT_EQ(request->status(), 200);
        });
        // The sink gets the bytes unmasked and undecoded; masking belongs to the trace alone.
        EXPECT_EQ(sink.body, c.body);
        // After the redirect too, the line names the URL that was opened (/login, not /again),
        // counts the request body once and gives the size of the final body: 3023 bytes for the
        // chunked case, 3 + 3000 + 20.
        EXPECT_TRUE(std::regex_match(
            streamed.line,
            std::regex("POST http://127\\.0\\.0\\.1:\\d+/login 200, 53 bytes sent, " +
                       std::to_string(c.body.size()) + " received, N ms\n")))
            << streamed.line;
        EXPECT_EQ(streamed.line, kept.line);
        EXPECT_EQ(streamed.traced, kept.traced);
        // The expected body is masked with both names, USER from the setting in watch and
        // PASSWORD, which is masked without being named. An empty body still has its heading and
        // the newline before the end mark.
        EXPECT_NE(streamed.traced.find("--- reply body ---\n" +
                                       http::detail::masked(c.body, {"USER", "PASSWORD"}) +
                                       "\n--- end ---\n"),
                  std::string::npos)
            << streamed.traced;
        EXPECT_EQ(streamed.traced.find("hunter2"), std::string::npos);
        EXPECT_EQ(streamed.traced.find("not this one"), std::string::npos);
    }
}

// A streamed send that fails (its sink gives up) is logged as failed, as a
// kept send that fails is.
TEST(HttpObserver, AFailedStreamedSendIsLoggedAsFailed) {
    TestHttpServer server([](const http::testing::RecordedRequest&) { return Reply::ok("<R/>"); });
    // The server's reply has four bytes, so piece is called and throws. The exception has to come
    // out of send_streaming with its own type, and its message has to appear in the log line.
    struct Refuse final : http::BodySink {
        void begin(std::string_view, long long) override {}
        void piece(std::string_view) override { throw std::runtime_error("no room for the reply"); }
    } refuse;
    const Watched w = watch([&] {
        auto request = http::create_request(u"msxml2.xmlhttp");
        request->open(u"post", automation::from_utf8(server.url("/x")), false, std::nullopt,
                      std::nullopt);
        EXPECT_THROW(request->send_streaming("<Q/>", refuse), std::runtime_error);
    });
    // A failed send has its reason in place of the status and no count of bytes received; the 4
    // bytes sent are "<Q/>".
    EXPECT_TRUE(std::regex_match(w.line, std::regex("POST http://127\\.0\\.0\\.1:\\d+/x failed "
                                                    "\\(no room for the reply\\), 4 bytes sent, "
                                                    "N ms\n")))
        << w.line;
    EXPECT_TRUE(w.traced.ends_with("--- end ---\n" + w.line)) << w.traced;
}

// ---- Descriptors named by the environment --------------------------------------

// A file in a folder of its own, removed after.
struct TempFolder {
    TempFolder() {
        // mkdtemp writes the name it chose over the six X's, so this has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/orlivex-observer-XXXXXX";
        path = ::mkdtemp(name) ? name : "";
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

// A file that cannot be opened reads as empty, so a file that was never made and one that got
// nothing look the same to the caller. The descriptor is closed by drain.
std::string file_text(const std::filesystem::path& p) {
    std::string out;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    return drain(fd);
}

// Opens `p` for writing as descriptor `number`.
void open_as(const std::filesystem::path& p, int number) {
    // The file is emptied, so all that is found in it later was written through the new
    // descriptor.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // In a helper an ASSERT records the failure and leaves the helper alone; the test that called
    // it goes on.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, number), number);
    ::close(fd);
}

// What the process writes on standard error meanwhile.
class StderrCapture {
  public:
    explicit StderrCapture(const std::filesystem::path& file) : file_(file) {
        // Keeps the real standard error under another number, so that end can put it back.
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    // May be called more than once: the first call puts standard error back and marks that with
    // -1, and later ones just read the file again.
    std::string end() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
        return file_text(file_);
    }
    // Puts standard error back even if the test leaves early. The object is declared after its
    // TempFolder, so it goes first, while the file still exists.
    ~StderrCapture() { end(); }

  private:
    std::filesystem::path file_;
    int saved_ = -1;
};

// A number above those the process has open, so that nothing of the test's opens it by chance.
int unused_descriptor() {
    // The system hands out the lowest free number, so a search from 200 up finds one that ordinary
    // opens in this process do not reach. The first number that fcntl knows nothing of is taken;
    // it is not reserved.
    for (int fd = 200;; ++fd)
        if (::fcntl(fd, F_GETFD) < 0) return fd;
}

// The path in the URL is the mark the caller looks for: it appears in the log line and in the
// trace, and so tells which of two posts was written.
void post(const std::string& url) {
    auto request = http::create_request(u"msxml2.xmlhttp");
    request->open(u"post", automation::from_utf8(url), false, std::nullopt, std::nullopt);
    Collect sink;
    request->send_streaming("<Q>secret-free</Q>", sink);
}

// A descriptor is written only while it is the open file it was when its
// value was first read: one that was not open then, or whose number now
// names another file (the host closed it; its journal got the number), gets
// nothing, and one warning says so.
TEST(HttpObserver, ANamedDescriptorIsWrittenOnlyWhileItIsTheFileItWas) {
    TestHttpServer server([](const http::testing::RecordedRequest&) { return Reply::ok("<R/>"); });
    enum class Then { not_open_at_first, reopened_on_another_file, the_same_file };
    struct Case {
        const char* name;
        const char* variable;
        Then then;
        // first_written is about "/one" in the file named `first`. second_written is about "/two",
        // in `first` when the file stays the same and in `second` otherwise. `warned` expects
        // exactly one warning over both posts.
        bool first_written, second_written, warned;
    };
    const Case cases[] = {
        {"log: not open at the first read", "ORLIVEX_HTTP_LOG_FD", Then::not_open_at_first, false,
         false, true},
        {"trace: not open at the first read", "ORLIVEX_HTTP_TRACE_FD", Then::not_open_at_first,
         false, false, true},
        {"reply: not open at the first read", "ORLIVEX_HTTP_REPLY_FD", Then::not_open_at_first,
         false, false, true},
        {"log: closed, its number given to another file", "ORLIVEX_HTTP_LOG_FD",
         Then::reopened_on_another_file, true, false, true},
        {"trace: closed, its number given to another file", "ORLIVEX_HTTP_TRACE_FD",
         Then::reopened_on_another_file, true, false, true},
        {"log: the same file throughout", "ORLIVEX_HTTP_LOG_FD", Then::the_same_file, true, true,
         false},
        {"trace: the same file throughout", "ORLIVEX_HTTP_TRACE_FD", Then::the_same_file, true,
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const int number = unused_descriptor();
        const auto first = dir.path / "first", second = dir.path / "second";
        // In the other cases the descriptor is open before the setting is first read, which makes
        // `first` the file it stands for.
        if (c.then != Then::not_open_at_first) open_as(first, number);
        StderrCapture err(dir.path / "stderr");
        {
            const ScopedEnv env(c.variable, std::to_string(number).c_str());
            // The first read of the setting happens in this post, so whatever the number names now
            // is what counts from here on.
            post(server.url("/one"));
            // Opening the file now is too late: the setting has not changed and its number was not
            // open when it was read, so `first` has to stay empty.
            if (c.then == Then::not_open_at_first) open_as(first, number);
            if (c.then == Then::reopened_on_another_file) {
                ::close(number);
                // open_as puts `second` under the very number that was just closed, as happens in
                // a process that closes a file and opens another.
                open_as(second, number);
            }
            post(server.url("/two"));
        }
        // All three are looked up with the settings gone, whichever one the case used. The next
        // case may well get the same number again, and its first post has to count as a first
        // read.
        http::detail::named_descriptor(http::detail::Named::log);
        http::detail::named_descriptor(http::detail::Named::trace);
        http::detail::named_descriptor(http::detail::Named::reply);
        ::close(number);
        const std::string warning = err.end();
        const std::string one = file_text(first), two = file_text(second);
        const bool same = c.then == Then::the_same_file;
        EXPECT_EQ(one.find("/one") != std::string::npos, c.first_written) << one;
        // In the case that was not open at first, `second` is never made and reads as empty, which
        // agrees with false.
        EXPECT_EQ((same ? one : two).find("/two") != std::string::npos, c.second_written)
            << one << two;
        if (c.then == Then::not_open_at_first) {
            // Not even a part of a record may get there, which is more than the missing "/one" and
            // "/two" show.
            EXPECT_EQ(one, "");
        }
        if (c.then == Then::reopened_on_another_file) {
            EXPECT_EQ(two, "");
        }
        if (c.warned) {
            const std::string expected =
                std::string("orlivex: ") + c.variable + "=" + std::to_string(number);
            // Position 0 means that nothing else came before the warning on standard error. With
            // number 200, for example, it begins "orlivex: ORLIVEX_HTTP_LOG_FD=200".
            EXPECT_EQ(warning.find(expected), 0u) << warning;
            // Searching from 1 passes over the warning just found, so a hit would be a second one.
            // The second post has to stay silent.
            EXPECT_EQ(warning.find(expected, 1), std::string::npos) << "one warning\n" << warning;
        } else {
            EXPECT_EQ(warning, "");
        }
    }
}

// The trace gets a reply's body as it passes, before the reply has ended,
// and nothing of it is kept for the trace: the sink sees each piece in the
// trace file already.
TEST(HttpObserver, TheTraceGetsTheReplyBodyAsItPasses) {
    TempFolder dir;
    // At 200029 bytes the body takes 49 chunks of 4096, so it reaches the sink in many pieces. The
    // password stands near the end, in the last chunk.
    const std::string body = "<R>" + std::string(200000, 'x') + "<PASSWORD>p</PASSWORD></R>";
    TestHttpServer server([&](const http::testing::RecordedRequest&) {
        Reply r = Reply::ok(body);
        r.chunk_size = 4096;
        return r;
    });
    const auto file = dir.path / "trace";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Counts the pieces at whose arrival the trace file already held at least as many body bytes
    // as the sink had been given, this piece included.
    struct Check final : http::BodySink {
        std::filesystem::path file;
        std::size_t received = 0, pieces = 0, seen_in_time = 0;
        void begin(std::string_view, long long) override {}
        void piece(std::string_view bytes) override {
            received += bytes.size();
            ++pieces;
            const std::string traced = file_text(file);
            const std::size_t at = traced.find("--- reply body ---\n");
            // 19 is the length of the heading with its newline, so the difference is the number of
            // body bytes in the file. Masking makes this body longer ("p" becomes "***"), so it
            // cannot make the count fall short.
            if (at != std::string::npos && traced.size() - at - 19 >= received) ++seen_in_time;
        }
    } sink;
    sink.file = file;
    for (const bool streamed : {true, false}) {
        SCOPED_TRACE(streamed ? "streamed" : "kept");
        // Empties the file between the two runs but does not move the descriptor's offset. The
        // check below searches for the record and does not care at what place in the file it
        // starts.
        ASSERT_EQ(::ftruncate(fd, 0), 0);
        {
            const ScopedEnv env("ORLIVEX_HTTP_TRACE_FD", std::to_string(fd).c_str());
            auto request = http::create_request(u"msxml2.xmlhttp");
            request->open(u"post", automation::from_utf8(server.url("/x")), false, std::nullopt,
                          std::nullopt);
            if (streamed) {
                request->send_streaming("<Q/>", sink);
                EXPECT_GT(sink.pieces, 1u);
                // Every piece was in the file in time; a trace written after the end of the reply
                // would leave seen_in_time at 0.
                EXPECT_EQ(sink.seen_in_time, sink.pieces);
            } else {
                request->send_utf8("<Q/>");
            }
        }
        const std::string traced = file_text(file);
        // The text is looked for in one stretch, up to the "POST" of the closing line, so it also
        // shows that masking across pieces left nothing out and added nothing.
        EXPECT_NE(traced.find("--- reply body ---\n" + masked(body, {"PASSWORD"}) +
                              "\n--- end ---\nPOST "),
                  std::string::npos);
    }
    http::detail::named_descriptor(http::detail::Named::trace);
    ::close(fd);
}

// Two exchanges at once: the one that began first writes into the trace, the
// other's record waits in a spool and follows it whole.
// (A "Threads" suite: ./run test runs it under ThreadSanitizer.)
TEST(HttpObserverThreads, RecordsOfExchangesAtTheSameTimeDoNotInterleave) {
    TempFolder dir;
    TestHttpServer server([&](const http::testing::RecordedRequest& r) {
        // Each reply is made of one letter by its path, so a stray piece of the other body can be
        // recognised in a record.
        Reply reply = Reply::ok("<R>" + std::string(50000, r.target == "/a" ? 'a' : 'b') + "</R>");
        reply.chunk_size = 1000;
        return reply;
    });
    const auto file = dir.path / "trace";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Guards b_done, which thread B sets and A's sink waits for.
    std::mutex m;
    std::condition_variable cv;
    bool b_done = false;
    // The sink of request A. It runs `first` at the first piece and holds A there until that
    // returns; later pieces pass straight through.
    struct Wait final : http::BodySink {
        std::function<void()> first;
        bool called = false;
        void begin(std::string_view, long long) override {}
        void piece(std::string_view) override {
            if (!called) first();
            called = true;
        }
    } a_sink;
    {
        const ScopedEnv env("ORLIVEX_HTTP_TRACE_FD", std::to_string(fd).c_str());
        // Declared outside the callback, because the thread has to outlive it and is joined after
        // A has ended.
        std::thread b;
        a_sink.first = [&] {
            // A is in the middle of its reply: B runs from start to end.
            b = std::thread([&] {
                Collect sink;
                auto request = http::create_request(u"msxml2.xmlhttp");
                request->open(u"post", automation::from_utf8(server.url("/b")), false, std::nullopt,
                              std::nullopt);
                request->send_streaming("<Q/>", sink);
                std::lock_guard<std::mutex> lock(m);
                b_done = true;
                cv.notify_all();
            });
            std::unique_lock<std::mutex> lock(m);
            // The condition is tested before waiting, so it does no harm if B finishes before A
            // gets here.
            cv.wait(lock, [&] { return b_done; });
        };
        auto request = http::create_request(u"msxml2.xmlhttp");
        request->open(u"post", automation::from_utf8(server.url("/a")), false, std::nullopt,
                      std::nullopt);
        request->send_streaming("<Q/>", a_sink);
        // B is joined inside the block, so no thread is using the library when the setting goes
        // away.
        b.join();
    }
    http::detail::named_descriptor(http::detail::Named::trace);
    ::close(fd);
    const std::string traced = file_text(file);
    const std::string a = "<R>" + std::string(50000, 'a') + "</R>";
    const std::string b = "<R>" + std::string(50000, 'b') + "</R>";
    // Finding each body whole, 50007 bytes in one stretch, shows that no chunk of the other came
    // between.
    const std::size_t at_a = traced.find(a), at_b = traced.find(b);
    ASSERT_NE(at_a, std::string::npos) << traced.substr(0, 300);
    ASSERT_NE(at_b, std::string::npos) << traced.substr(0, 300);
    // B finished first but began second; the order in the trace is that of the beginnings.
    EXPECT_LT(at_a, at_b);
    // Each record from its first line to its last, with nothing of the other inside.
    for (const std::string& path : {std::string("/a"), std::string("/b")}) {
        // The record is cut from the path in its first line to the same path in its closing line,
        // which has the status after it.
        const std::size_t start = traced.find(path + "\n--- request body ---");
        const std::size_t end = traced.find(path + " 200, ");
        ASSERT_LT(start, end);
        const std::string record = traced.substr(start, end - start);
        EXPECT_EQ(record.find(path == "/a" ? "/b" : "/a"), std::string::npos);
        // Three letters are looked for, because a single "b" also stands in the heading "---
        // request body ---".
        EXPECT_EQ(record.find(path == "/a" ? "bbb" : "aaa"), std::string::npos);
    }
}

// ---- The raw reply --------------------------------------------------------------

// The host's reply file holds the body of the last reply as it came, streamed
// or kept (a host reads an upload's refusal there): emptied when a send
// begins, so a send that fails before any byte leaves nothing of an earlier
// reply; a cut reply's bytes as far as they came; after a redirect, only the
// body of the reply that ended the exchange.
TEST(HttpObserver, TheReplyFileHoldsTheLastReplyAsItCame) {
    TempFolder dir;
    const std::string whole = "<ORDERS><ORDER><ID>1</ID></ORDER>" + std::string(5000, ' ') +
                              "<ORDER><ID>2</ID></ORDER></ORDERS>";
    const std::string refusal = "<RESPONSE><ERROR>request body too large</ERROR></RESPONSE>";
    using Request = http::testing::RecordedRequest;
    auto cut = [&](const Request&) {
        Reply r = Reply::ok(whole);
        // The first order takes 33 bytes, so the cut after 40 falls in the run of spaces: the file
        // has to hold that order and 7 spaces.
        r.close_after_body_bytes = 40;
        return r;
    };
    auto closed = [](const Request&) {
        Reply r;
        r.close_before_reply = true;
        return r;
    };
    auto redirected = [&](const Request& q) {
        // The request goes to /x, whose 307 leads to /y; the 413 with the refusal is the reply
        // that ends the exchange, and "<MOVED/>" must not be in the file.
        if (q.target == "/x") {
            Reply r = Reply::redirect("/y", 307);
            r.body = "<MOVED/>";
            return r;
        }
        return Reply::with_status(413, "Payload Too Large", refusal);
    };
    struct Case {
        const char* name;
        std::function<Reply(const Request&)> reply;
        // An error status is not a failure: the 500 and the 413 are replies like others, and
        // `fails` is true just where the connection ends too early.
        bool streamed, fails;
        std::string expected;
    };
    const Case cases[] = {
        {"a whole reply", [&](const Request&) { return Reply::ok(whole); }, true, false, whole},
        {"cut in the middle of the body", cut, true, true, whole.substr(0, 40)},
        {"closed before any byte of the reply", closed, true, true, ""},
        {"kept: a whole reply", [](const Request&) { return Reply::ok("<OTHER/>"); }, false, false,
         "<OTHER/>"},
        {"kept: an error status",
         [&](const Request&) { return Reply::with_status(500, "Oops", refusal); }, false, false,
         refusal},
        {"kept: cut in the middle of the body", cut, false, true, whole.substr(0, 40)},
        {"kept: closed before any byte of the reply", closed, false, true, ""},
        {"kept: the reply a redirect led to", redirected, false, false, refusal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server(c.reply);
        const auto file = dir.path / "reply";
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // This also moves the descriptor's offset to 7. The file is compared whole at the end, so
        // the library has to empty it and write from its start; writing on from offset 7 would
        // leave seven zero bytes before the reply.
        ASSERT_EQ(::write(fd, "earlier", 7), 7);  // what a previous reply left
        {
            const ScopedEnv env("ORLIVEX_HTTP_REPLY_FD", std::to_string(fd).c_str());
            auto request = http::create_request(u"msxml2.xmlhttp");
            request->open(u"post", automation::from_utf8(server.url("/x")), false, std::nullopt,
                          std::nullopt);
            Collect sink;
            bool failed = false;
            // Only the library's own error is caught, so an exception of another type fails the
            // test.
            try {
                if (c.streamed)
                    request->send_streaming("<Q/>", sink);
                else
                    request->send_utf8("<Q/>");
            } catch (const automation::Error&) {
                failed = true;
            }
            EXPECT_EQ(failed, c.fails);
        }
        http::detail::named_descriptor(http::detail::Named::reply);
        ::close(fd);
        // Compared after a failed send too: the bytes that came before the cut stay, and a
        // connection closed before the reply leaves an empty file and not "earlier".
        EXPECT_EQ(file_text(file), c.expected);
    }
}

}  // namespace
