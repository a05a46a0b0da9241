/*
 * Checks the CSV writer and reader against each other and against fixed text. One test sends
 * records through to_csv and parse_csv and expects the same records back; the other feeds the
 * reader hand-written text, with LF line ends, no last line end, or a fault whose message must
 * name the right line.
 */
#include "data/csv.h"

#include <gtest/gtest.h>

#include "common/failure.h"

namespace host {
namespace {

using Row = std::vector<std::optional<std::string>>;

// What the writer writes, the reader reads back as it was: Null and the empty
// text apart, every character a field may hold.
TEST(Csv, WhatIsWrittenIsReadBackAsItWas) {
    // The expected text is spelled out as well, so a mistake that writer and reader share cannot
    // cancel itself out.
    struct Case {
        const char* what;
        Records records;
        std::string csv;  // as written
    } cases[] = {
        {"plain", {{"A", "B"}, {Row{"1", "x"}}}, "A,B\r\n1,x\r\n"},
        {"Null and the empty text", {{"A", "B"}, {Row{std::nullopt, ""}}}, "A,B\r\n,\"\"\r\n"},
        {"a row of Null only", {{"A"}, {Row{std::nullopt}, Row{"2"}}}, "A\r\n\r\n2\r\n"},
        {"comma, quote, CR, LF and CRLF",
         {{"A"}, {Row{"a,b"}, Row{"say \"hi\""}, Row{"a\rb"}, Row{"a\nb"}, Row{"a\r\nb"}}},
         "A\r\n\"a,b\"\r\n\"say \"\"hi\"\"\"\r\n\"a\rb\"\r\n\"a\nb\"\r\n\"a\r\nb\"\r\n"},
        {"blanks and a quote inside are kept unquoted",
         {{"A"}, {Row{" a b "}, Row{"it's"}}},
         "A\r\n a b \r\nit's\r\n"},
        {"a lone quote", {{"A"}, {Row{"\""}}}, "A\r\n\"\"\"\"\r\n"},
        {"UTF-8",
         {{"NAME"}, {Row{"\xc3\xa9t\xc3\xa9 \xe2\x82\xac"}}},
         "NAME\r\n\xc3\xa9t\xc3\xa9 \xe2\x82\xac\r\n"},
        {"an empty column name and a repeated one",
         {{"", "A", "A"}, {Row{"1", "2", "3"}}},
         "\"\",A,A\r\n1,2,3\r\n"},
        {"no records", {{"A", "B"}, {}}, "A,B\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string csv = to_csv(c.records);
        EXPECT_EQ(csv, c.csv);
        const Records back = parse_csv(csv, "t.csv");
        EXPECT_EQ(back.columns, c.records.columns);
        EXPECT_EQ(back.rows, c.records.rows);
        // No header here holds a line end in a name, so the first CRLF in the text ends the
        // header, and its LF is one past the CR.
        EXPECT_EQ(end_of_first_line(csv), csv.find("\r\n") + 1);
    }
}

TEST(Csv, TheReaderTakesLfLineEndsAndNamesTheLineOfABadRecord) {
    const Records lf = parse_csv("A,B\n1,\"x\ny\"\n2,\n", "t.csv");
    EXPECT_EQ(lf.rows, (std::vector<Row>{Row{"1", "x\ny"}, Row{"2", std::nullopt}}));
    const Records no_end = parse_csv("A\r\n1", "t.csv");
    EXPECT_EQ(no_end.rows, (std::vector<Row>{Row{"1"}}));
    // The line feed at index 2 stands inside quotes and is passed over; the one after C is at
    // index 7.
    EXPECT_EQ(end_of_first_line("\"A\nB\",C\nx"), 7u);
    EXPECT_EQ(end_of_first_line("A,B"), 3u);

    struct Case {
        const char* csv;
        const char* message;
    } cases[] = {
        {"A,B\r\n1\r\n", "t.csv: line 2 has 1 fields for the header's 2"},
        {"A\r\n\"x\ny\"\r\n1,2\r\n", "t.csv: line 4 has 2 fields for the header's 1"},
        {"A\r\n1\r\n\"open\r\n", "t.csv: a quote opened on line 3 is never closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.csv);
        try {
            parse_csv(c.csv, "t.csv");
            // This records a failure without throwing, so the handler below does not swallow it.
            ADD_FAILURE() << "no error";
        } catch (const Failure& f) {
            EXPECT_NE(std::string(f.what()).find(c.message), std::string::npos) << f.what();
        }
    }
}

}  // namespace
}  // namespace host
