// The conversion's table of replies and the recordsets they give, shared by
// the conversion's tests and the differential test of the two download paths.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace download_testing {

using Value = std::optional<std::string>;  // nullopt: Null
using Row = std::vector<Value>;

// The recordset a reply should give. Rows are matched to columns by index, so in this table each
// row is as wide as the column list, even when that width is zero.
struct Table {
    // In the order discovery first meets the names, compared exactly: "a" and "A" stay two
    // columns.
    std::vector<std::string> columns;
    // One row per child node of the document element, loose text and comments included. An empty
    // string means the field was there without text; nullopt means the record had no such field.
    std::vector<Row> rows;
};

// An aggregate filled by position, so reordering the members breaks the initialisers in the table
// below.
struct ConversionCase {
    const char* name;
    // UTF-8 bytes, as are the expected values.
    std::string reply;
    Table expected;
};

// Longer than the 300 that the conversion gives as column size, to show that nothing is cut. It
// must stay above the table, which copies it while being initialised.
inline const std::string kLong(1000, 'x');

// Several cases aim at the per-position name hints. In the changing-layout case, the second record
// has B where the first had A, so the hint misses and the column is looked up again. In the third,
// A comes twice: 6 overwrites 5, B stays Null and C gets 7.
inline const ConversionCase kConversionCases[] = {
    {"one record",
     "<ORDERS><ORDER><ID>7</ID><NAME>Ann</NAME></ORDER></ORDERS>",
     {{"ID", "NAME"}, {{"7", "Ann"}}}},
    {"columns are the union of names in first-met order",
     "<R><O><A>1</A><B>2</B></O><O><B>3</B><C>4</C></O></R>",
     {{"A", "B", "C"}, {{"1", "2", std::nullopt}, {std::nullopt, "3", "4"}}}},
    {"the later of two same-named fields wins",
     "<R><O><A>1</A><B>b</B><A>2</A></O></R>",
     {{"A", "B"}, {{"2", "b"}}}},
    {"a field without text is the empty string, not Null",
     "<R><O><A></A><B/></O><O><A>1</A></O></R>",
     {{"A", "B"}, {{"", ""}, {"1", std::nullopt}}}},
    {"a record without children is a row of Nulls",
     "<R><O><A>1</A></O><O/><O><A>3</A></O></R>",
     {{"A"}, {{"1"}, {std::nullopt}, {"3"}}}},
    {"text and comment records are records",
     "<R>loose<!--note--><O><A>1</A></O></R>",
     {{"A"}, {{std::nullopt}, {std::nullopt}, {"1"}}}},
    {"text, comment and CDATA fields are named by their node kind",
     "<R><O>x<!--n--><![CDATA[a<b]]><A>1</A></O></R>",
     {{"#text", "#comment", "#cdata-section", "A"}, {{"x", "n", "a<b", "1"}}}},
    {"the document element as the only record element",
     "<ORDER><ID>7</ID><NAME>Ann</NAME></ORDER>",
     {{"#text"}, {{"7"}, {"Ann"}}}},
    {"a field with children gives their text run together",
     "<R><O><A><X>1</X><Y>2<Z>3</Z></Y></A><B>b</B></O></R>",
     {{"A", "B"}, {{"123", "b"}}}},
    {"names differing only in case are two columns",
     "<R><O><a>lower</a><A>upper</A></O><O><A>U</A></O></R>",
     {{"a", "A"}, {{"lower", "upper"}, {std::nullopt, "U"}}}},
    {"a value longer than the defined size is kept whole",
     "<R><O><A>" + kLong + "</A></O></R>",
     {{"A"}, {{kLong}}}},
    {"entities and non-ASCII text come through as text",
     "<R><O><A>a &amp; b &lt;c&gt;</A><B>\xC3\xA9\xE2\x82\xAC</B></O></R>",
     {{"A", "B"}, {{"a & b <c>", "\xC3\xA9\xE2\x82\xAC"}}}},
    {"indentation adds neither records nor columns",
     "<R>\n  <O>\n    <A>1</A>\n  </O>\n  <O>\n    <A>2</A>\n  </O>\n</R>\n",
     {{"A"}, {{"1"}, {"2"}}}},
    {"record names are not examined",
     "<R><ORDER><A>1</A></ORDER><PAYMENT><A>2</A></PAYMENT><X><A>3</A></X></R>",
     {{"A"}, {{"1"}, {"2"}, {"3"}}}},
    {"a document element without children: no columns, no rows", "<R/>", {{}, {}}},
    {"records without children: no columns, one row each", "<R><O/><O/></R>", {{}, {{}, {}}}},
    {"records of changing layout keep their own columns",
     "<R><O><A>1</A><B>2</B></O><O><B>3</B><A>4</A></O><O><A>5</A><A>6</A><C>7</C></O></R>",
     {{"A", "B", "C"},
      {{"1", "2", std::nullopt}, {"4", "3", std::nullopt}, {"6", std::nullopt, "7"}}}},
};

}  // namespace download_testing
