/*
 * Checks the framing rules through raw heads and bodies, in the first two tests as tables of named
 * rows with the verdict expected. One test judges heads alone; the other two drive the chunk
 * decoder, through feed for its verdict on a body and through decode for the data it hands on and
 * where it stops. Both run the same bytes in different splits, since the decoder's state has to
 * carry over from call to call.
 */
#include "framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace sandbox {
namespace {

// Adds the empty line that ends the head, so `lines` must bring a CR LF of its own after each
// header. A row passes the version only to ask for HTTP/1.0.
std::string head(const std::string& lines, const std::string& version = "HTTP/1.1") {
    return "POST /api/xml/upload/shop " + version + "\r\nHost: 127.0.0.1\r\n" + lines + "\r\n";
}

TEST(SandboxFraming, RefusesAmbiguousFramingAndClosesAfterLengthWithChunks) {
    struct Case {
        const char* name;
        // A std::string keeps the NUL byte of the control character row. Its count of 10 is 5 for
        // "X-A: ", one each for 1, NUL and 2, and 2 for CR LF; an octal escape takes at most three
        // digits, so the 2 after \000 stays a character.
        std::string head;
        int status;
        bool close_after;
        // Rows that leave it out expect no length, and that includes "chunks and a length": there
        // the 12 must be dropped.
        std::optional<std::uint64_t> length = std::nullopt;
    } cases[] = {
        {"a length", head("Content-Length: 12\r\n"), 0, false, 12},
        {"no body", head(""), 0, false},
        {"chunks", head("Transfer-Encoding: chunked\r\n"), 0, false},
        {"chunks in capitals", head("transfer-encoding: CHUNKED\r\n"), 0, false},
        {"the same length twice", head("Content-Length: 12\r\nContent-Length: 12\r\n"), 0, false,
         12},
        {"the same length as a list", head("Content-Length: 12, 12\r\n"), 0, false, 12},
        {"a header cut off", "POST / HTTP/1.1\r\nContent-Length: 5\r\nX-Part", 0, false, 5},
        {"two lengths", head("Content-Length: 12\r\nContent-Length: 120\r\n"), 400, false},
        {"two lengths in one field", head("Content-Length: 12, 120\r\n"), 400, false},
        {"two lengths, names in other case", head("content-length: 1\r\nCONTENT-LENGTH: 2\r\n"),
         400, false},
        {"a signed length", head("Content-Length: +12\r\n"), 400, false},
        {"a hexadecimal length", head("Content-Length: 0x12\r\n"), 400, false},
        {"an empty length", head("Content-Length:\r\n"), 400, false},
        {"a length past 64 bits", head("Content-Length: 18446744073709551616\r\n"), 400, false},
        {"chunks and a length", head("Transfer-Encoding: chunked\r\nContent-Length: 12\r\n"), 0,
         true},
        {"gzip", head("Transfer-Encoding: gzip\r\nContent-Length: 12\r\n"), 501, false},
        {"gzip, then chunks", head("Transfer-Encoding: gzip, chunked\r\n"), 501, false},
        {"gzip in a second field",
         head("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"), 501, false},
        {"chunked with a parameter", head("Transfer-Encoding: chunked;x=1\r\n"), 501, false},
        {"a misspelt coding", head("Transfer-Encoding: chunke%64\r\n"), 501, false},
        {"chunks twice", head("Transfer-Encoding: chunked, chunked\r\n"), 400, false},
        {"chunks after an empty element", head("Transfer-Encoding: , chunked\r\n"), 400, false},
        {"chunks in two fields",
         head("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400, false},
        {"an empty coding", head("Transfer-Encoding:\r\n"), 400, false},
        {"chunks in HTTP/1.0", head("Transfer-Encoding: chunked\r\n", "HTTP/1.0"), 400, false},
        {"blanks before the colon", head("Content-Length : 12\r\n"), 400, false},
        {"a tab before the colon", head("Transfer-Encoding\t: chunked\r\n"), 400, false},
        {"a folded line", head("X-A: 1\r\n Content-Length: 12\r\n"), 400, false},
        {"a bare line feed", head("Content-Length: 12\nX-A: 1\r\n"), 400, false},
        {"a bare carriage return", head("X-A: 1\rContent-Length: 12\r\n"), 400, false},
        {"a line without a colon", head("Content-Length 12\r\n"), 400, false},
        {"a control character", head(std::string("X-A: 1\0002\r\n", 10)), 400, false},
        {"bytes above ASCII in a value", head("X-A: caf\xc3\xa9\r\n"), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Framing f = judge_framing(c.head);
        EXPECT_EQ(f.status, c.status) << f.why;
        EXPECT_EQ(f.close_after, c.close_after);
        EXPECT_EQ(f.length, c.length);
        EXPECT_EQ(f.why.empty(), c.status == 0) << f.why;
    }
}

// Each body fed whole, then a byte at a time: the verdict does not depend on how it arrives.
TEST(SandboxFraming, ChecksAChunkedBodyStrictly) {
    // unfinished is a body that is right so far: neither done() nor broken(), and feed() still
    // returns true.
    enum Verdict { whole, unfinished, broken };
    struct Case {
        const char* name;
        std::string body;
        Verdict verdict;
    } cases[] = {
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", whole},
        {"capital hexadecimal digits", "A\r\n0123456789\r\n0\r\n\r\n", whole},
        {"an extension", "5;name=\"v\"\r\nhello\r\n0;last\r\n\r\n", whole},
        {"blanks before an extension", "5 \t;x\r\nhello\r\n0\r\n\r\n", whole},
        {"a last chunk of zeros", "000\r\n\r\n", whole},
        {"nothing yet", "", unfinished},
        {"cut inside the data", "5\r\nhel", unfinished},
        {"no closing line", "5\r\nhello\r\n0\r\n", unfinished},
        {"a bare line feed after the data", "5\r\nhello\n0\r\n\r\n", broken},
        {"more data than the size", "5\r\nhelloXX\r\n0\r\n\r\n", broken},
        {"a bare line feed after the size", "5\nhello\r\n0\r\n\r\n", broken},
        {"a 0x prefix", "0x5\r\nhello\r\n0\r\n\r\n", broken},
        {"a sign", "+5\r\nhello\r\n0\r\n\r\n", broken},
        {"a blank first", " 5\r\nhello\r\n0\r\n\r\n", broken},
        {"blanks then no extension", "5 x\r\nhello\r\n0\r\n\r\n", broken},
        {"a size past 64 bits", "10000000000000000\r\n", broken},
        {"a size line over 1 KiB", "5;" + std::string(2000, 'x') + "\r\n", broken},
        {"a trailer field", "0\r\nX-Trailer: 1\r\n\r\n", broken},
        {"bytes after the end", "0\r\n\r\nX", broken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkedBodyCheck at_once, byte_by_byte;
        const bool ok = at_once.feed(c.body.data(), c.body.size());
        bool ok_each = true;
        // feed stands left of && so that it runs for every byte; the other way round, the first
        // false would skip the rest, and a break could not be seen to last.
        for (char ch : c.body) ok_each = byte_by_byte.feed(&ch, 1) && ok_each;
        for (const ChunkedBodyCheck* check : {&at_once, &byte_by_byte}) {
            // Both ways must agree. For "bytes after the end", the single call takes 5 of 6 bytes
            // and breaks; byte by byte, the X arrives in state done, 0 of 1 is taken, and that
            // breaks too.
            EXPECT_EQ(check->done(), c.verdict == whole);
            EXPECT_EQ(check->broken(), c.verdict == broken);
        }
        EXPECT_EQ(ok, c.verdict != broken);
        EXPECT_EQ(ok_each, c.verdict != broken);
    }
}

// Decoding hands on the chunks' data and stops at the body's end, leaving what follows (the next
// request on the connection) untouched, however the bytes arrive.
TEST(SandboxFraming, DecodesChunksUpToTheBodysEndOnly) {
    const std::string body = "5\r\nhello\r\n6;x=1\r\n world\r\n0\r\n\r\n";
    const std::string next = "POST /api/xml/login/shop HTTP/1.1\r\n";
    // The whole wire is 65 bytes in one call; 1 splits at every byte; 7 cuts hello after "hell"
    // and puts the body's end 2 bytes into the fifth piece.
    for (std::size_t piece : {body.size() + next.size(), std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(piece);
        const std::string wire = body + next;
        ChunkedBodyCheck chunks;
        std::string data;
        std::size_t used = 0;
        // With single bytes the body's end falls on the edge of a piece, nothing is left over, and
        // done() is what ends the loop.
        for (std::size_t at = 0; at < wire.size() && !chunks.done(); at += piece) {
            const std::size_t n = std::min(piece, wire.size() - at);
            const std::size_t took =
                chunks.decode(wire.data() + at, n,
                              [&](const char* d, std::size_t size) { data.append(d, size); });
            used += took;
            // A short count means the body ended or broke inside this piece, and stepping on by a
            // whole piece would skip bytes. With pieces of 7 the last call takes 2, so used is 28
            // + 2 = 30.
            if (took < n) break;
        }
        EXPECT_TRUE(chunks.done());
        EXPECT_EQ(data, "hello world");
        // Equal to the body's length means that no byte of the next request was taken.
        EXPECT_EQ(used, body.size());
    }
}

}  // namespace
}  // namespace sandbox
