/*
 * Checks a recordset object, a table of named columns and rows reached through COM interfaces,
 * against written-out results and in-memory models. The common path through the tests is to append
 * columns, open, add rows, put values, then move back to the first row and compare what is read
 * with what was put. That order matters, because columns go in through Fields while the recordset
 * is closed and values need an open recordset with a current row. A Fields or Field object works
 * on the recordset it came from, so a move made through one pointer changes what the others read.
 * The same data is also reached through IDispatch, through a bulk loader and through a direct text
 * reader, and these have to agree with the plain interface calls. Failures are checked by error
 * number together with the error object left on the thread.
 */
#include "recordset/recordset.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "automation/error.h"
#include "automation/oleauto.h"
#include "automation/raii.h"
#include "automation/text.h"
#include "recordset/errors.h"
#include "recordset/interfaces.h"
#include "recordset/loader.h"
#include "recordset/reader.h"

namespace {

using automation::Bstr;
using automation::ComPtr;
using automation::Variant;
using namespace recordset;

// ---- Helpers -----------------------------------------------------------------

Variant missing() {
    // Automation marks an omitted optional argument with VT_ERROR and this code, which differs
    // from both Empty and Null. The tests depend on the difference: a missing index is refused by
    // Item, while a missing value in Append is accepted.
    Variant v;
    v.put()->vt = VT_ERROR;
    v.get().scode = DISP_E_PARAMNOTFOUND;
    return v;
}

Variant text(std::u16string_view s) { return Variant::from(s); }

// A readable form of a variant, so a failing comparison shows what was there.
std::string show(const VARIANT& v) {
    // The prefix keeps the type in the comparison, so an I2 of 5 and an I4 of 5 do not pass for
    // each other. Doubles print with six decimals, as in "R8:1.500000". A Boolean prints its raw
    // number, so true is "Bool:-1", and a currency prints its scaled integer, so 1.5 would be
    // "CY:15000". An empty text gives "Text:", which is distinct from "Null" and "Empty".
    switch (v.vt) {
        case VT_EMPTY:
            return "Empty";
        case VT_NULL:
            return "Null";
        case VT_I2:
            return "I2:" + std::to_string(v.iVal);
        case VT_I4:
            return "I4:" + std::to_string(v.lVal);
        case VT_I8:
            return "I8:" + std::to_string(v.llVal);
        case VT_R8:
            return "R8:" + std::to_string(v.dblVal);
        case VT_BOOL:
            return "Bool:" + std::to_string(v.boolVal);
        case VT_CY:
            return "CY:" + std::to_string(v.cyVal.int64);
        case VT_BSTR:
            return "Text:" + automation::to_utf8(automation::bstr_view(v.bstrVal));
        default:
            return "vt " + std::to_string(v.vt);
    }
}

ComPtr<_Recordset> make_recordset() {
    // EXPECT is used here because the ASSERT macros return without a value and so work only in
    // void functions. After a failed creation the caller therefore still gets a pointer back, with
    // the failure already recorded.
    ComPtr<_Recordset> rs;
    EXPECT_EQ(create_recordset(rs.put()), S_OK);
    return rs;
}

ComPtr<Fields> fields_of(_Recordset* rs) {
    // Each call asks the recordset again. Where the result is used as a temporary, as in
    // fields_of(rs)->Append(...), it holds its reference until the end of the full expression, so
    // the object lives through the call.
    ComPtr<Fields> f;
    EXPECT_EQ(rs->get_Fields(f.put()), S_OK);
    return f;
}

HRESULT append(_Recordset* rs, std::u16string_view name, LONG type, LONG size = 300,
               LONG attributes = adFldIsNullable) {
    // The defaults, size 300 and nullable, are the ones the download tests use for their text
    // columns, so most callers give a name and a type only. The value argument is left missing
    // because Append refuses a column that comes with a value.
    Bstr b(name);
    return fields_of(rs)->Append(b.get(), type, size, attributes, missing().get());
}

// Open exactly as the reply conversion calls it: every argument unspecified.
HRESULT open(_Recordset* rs) {
    return rs->Open(missing().get(), missing().get(), adOpenUnspecified, adLockUnspecified,
                    adCmdUnspecified);
}

// With neither field nor value given, the new row reads Null in each column and becomes the
// current row, so a put_value that follows goes into it.
HRESULT add_new(_Recordset* rs) { return rs->AddNew(missing().get(), missing().get()); }

HRESULT item(_Recordset* rs, const Variant& index, ComPtr<Field>& out) {
    return fields_of(rs)->get_Item(index.get(), out.put());
}

// The value at `index` in the current row, as show() writes it ("error 0x..." on failure).
std::string value_at(_Recordset* rs, const Variant& index) {
    // Lookup and read share one result, so a bad index and a missing current row both come back as
    // text and the caller can compare them like values. The number after "error " is the HRESULT
    // cast to unsigned and written in decimal; a test that expects a failure has to build its text
    // the same way.
    ComPtr<Field> f;
    HRESULT hr = item(rs, index, f);
    Variant v;
    if (SUCCEEDED(hr)) hr = f->get_Value(v.put());
    if (FAILED(hr)) return "error " + std::to_string(static_cast<std::uint32_t>(hr));
    return show(v.get());
}

HRESULT put_value(_Recordset* rs, const Variant& index, const Variant& value) {
    // Returns the first failure, either from finding the column or from storing the value. Callers
    // that test conversions use column names that exist, so there the result comes from put_Value.
    ComPtr<Field> f;
    HRESULT hr = item(rs, index, f);
    if (SUCCEEDED(hr)) hr = f->put_Value(value.get());
    return hr;
}

bool eof(_Recordset* rs) {
    // The start value 1 is neither VARIANT_TRUE, which is -1, nor VARIANT_FALSE, which is 0. The
    // comparison is with VARIANT_TRUE exactly, so a getter that wrote a plain 1 for true would
    // read as false here and show up in the tests.
    VARIANT_BOOL b = 1;
    EXPECT_EQ(rs->get_EOF(&b), S_OK);
    return b == VARIANT_TRUE;
}
bool bof(_Recordset* rs) {
    VARIANT_BOOL b = 1;
    EXPECT_EQ(rs->get_BOF(&b), S_OK);
    return b == VARIANT_TRUE;
}
LONG record_count(_Recordset* rs) {
    // No count can be -5, so a call that reports success without writing its result fails the
    // comparison that follows.
    LONG n = -5;
    EXPECT_EQ(rs->get_RecordCount(&n), S_OK);
    return n;
}

std::string hex(HRESULT hr) {
    // "0x", eight digits and the terminating zero take 11 characters, so 16 are enough. The helper
    // exists for the failure output: two HRESULTs compared as hex text are easier to read than two
    // negative decimals.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

// Checks that `hr` is error number `n` and that the thread's error info holds a
// description and a source of this service.
void expect_error(HRESULT hr, int n) {
    // GetErrorInfo takes the error object off the thread, so one failure can be checked once only.
    // Callers clear the thread's error first; otherwise an object left by an earlier call could
    // satisfy these checks for a call that set none. The ASSERT leaves just this helper, and the
    // calling test goes on. The source prefix compared at the end is eight characters long, hence
    // substr(0, 8).
    EXPECT_EQ(hex(hr), hex(automation::hresult_from_error_number(n)));
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK) << "no error info";
    Bstr description, source;
    info->GetDescription(description.put());
    info->GetSource(source.put());
    EXPECT_GT(description.size(), 0u);
    EXPECT_EQ(source.view().substr(0, 8), u"Orlivex.");
}

void clear_error_info() { SetErrorInfo(0, nullptr); }

// An open recordset with the given text columns (adVarChar, 300, nullable).
// The reader's text of `column` as UTF-16 (a Latin-1 one widened), or false.
bool read_text(const Reader& reader, std::size_t column, std::u16string& out) {
    // On false, `out` keeps what it held; the reader test relies on that to show that nothing was
    // written. The reader hands out either one-byte Latin-1 or UTF-16, and `narrow` says which of
    // the two views is filled.
    Reader::Text t;
    if (!reader.text(column, t)) return false;
    out = t.narrow ? std::u16string(t.latin1.begin(), t.latin1.end()) : std::u16string(t.wide);
    // The constructor above copies characters as they are, and where char is signed the byte E9
    // would arrive as FFE9. Going through unsigned char makes it 00E9, which is the right code
    // point, as Latin-1 bytes equal the first 256 code points.
    if (t.narrow)
        for (std::size_t i = 0; i < t.latin1.size(); ++i)
            out[i] = static_cast<unsigned char>(t.latin1[i]);
    return true;
}

ComPtr<_Recordset> open_with(std::initializer_list<std::u16string_view> names) {
    // The columns have to go in before Open, because Append on an open recordset is refused with
    // 3219. The result has no rows, so BOF and EOF are both true until the caller adds one.
    ComPtr<_Recordset> rs = make_recordset();
    for (auto n : names) EXPECT_EQ(append(rs.get(), n, adVarChar), S_OK);
    EXPECT_EQ(open(rs.get()), S_OK);
    return rs;
}

// ---- The host-filling path -----------------------------------------------------

TEST(RecordsetHostFill, AppendOpenAddNewThenWalkReadingEveryWay) {
    // Id is appended with attributes 0 and so takes no Null, while Name and Amount are nullable.
    // The second row below needs that, since it puts Null into Amount.
    ComPtr<_Recordset> rs = make_recordset();
    ASSERT_EQ(append(rs.get(), u"Id", adInteger, 4, 0), S_OK);
    ASSERT_EQ(append(rs.get(), u"Name", adVarWChar, 50), S_OK);
    ASSERT_EQ(append(rs.get(), u"Amount", adDouble, 8), S_OK);
    ASSERT_EQ(open(rs.get()), S_OK);

    // Each row is set through a different kind of index.
    struct Row {
        // `index` turns a column number from 0 to 2 into the kind of variant under test, so one
        // loop can fill rows by name and by position. The *_seen members hold the text that show()
        // gives for the value beside them.
        const char* how;
        std::function<Variant(LONG)> index;
        Variant id, name, amount;
        const char *id_seen, *name_seen, *amount_seen;
    };
    // Lambdas below capture this array by reference, so it has to stay in scope for as long as the
    // rows and readers that use it.
    const std::u16string_view names[] = {u"Id", u"Name", u"Amount"};
    const Row rows[] = {
        {"by name", [&](LONG c) { return text(names[c]); }, Variant::from_i4(1), text(u"Anna"),
         Variant::from_r8(1.5), "I4:1", "Text:Anna", "R8:1.500000"},
        {"by VT_I2 position", [](LONG c) { return Variant::from_i2(static_cast<SHORT>(c)); },
         Variant::from_i4(2), text(u"Bob"), Variant::null(), "I4:2", "Text:Bob", "Null"},
        {"by VT_I4 position", [](LONG c) { return Variant::from_i4(c); }, Variant::from_i4(3),
         text(u""), Variant::from_r8(-2.25), "I4:3", "Text:", "R8:-2.250000"},
    };
    // AddNew makes the added row current, so the three puts need no move before them. A row is
    // filled through one kind of index and later read through four, so a kind that found the wrong
    // column on writing is caught by the others.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.how);
        ASSERT_EQ(add_new(rs.get()), S_OK);
        EXPECT_EQ(put_value(rs.get(), r.index(0), r.id), S_OK);
        EXPECT_EQ(put_value(rs.get(), r.index(1), r.name), S_OK);
        EXPECT_EQ(put_value(rs.get(), r.index(2), r.amount), S_OK);
    }
    EXPECT_EQ(record_count(rs.get()), 3);

    ASSERT_EQ(rs->MoveFirst(), S_OK);
    // This local type hides recordset::Reader inside the test. Here it is only a label with a way
    // to build an index, and the values are still read through Field.
    struct Reader {
        const char* how;
        std::function<Variant(LONG)> index;
    };
    const Reader readers[] = {
        {"VT_I2", [](LONG c) { return Variant::from_i2(static_cast<SHORT>(c)); }},
        {"VT_I4", [](LONG c) { return Variant::from_i4(c); }},
        {"name", [&](LONG c) { return text(names[c]); }},
        {"name in other case",
         [&](LONG c) {
             std::u16string n(names[c]);
             // Capital letters lie 32 below the small ones in ASCII, so "Id" becomes "ID" and
             // "Name" becomes "NAME". No column has these exact names, so the lookup has to fall
             // back to a match that ignores case.
             for (auto& ch : n) ch = (ch >= u'a' && ch <= u'z') ? ch - 32 : ch;
             return text(n);
         }},
    };
    std::size_t seen = 0;
    while (!eof(rs.get())) {
        // Stops the test if EOF does not come after three rows, before rows[3] would be read past
        // the end of the array.
        ASSERT_LT(seen, 3u);
        const Row& r = rows[seen];
        for (const Reader& how : readers) {
            SCOPED_TRACE(std::string(r.how) + ", read by " + how.how);
            EXPECT_EQ(value_at(rs.get(), how.index(0)), r.id_seen);
            EXPECT_EQ(value_at(rs.get(), how.index(1)), r.name_seen);
            EXPECT_EQ(value_at(rs.get(), how.index(2)), r.amount_seen);
        }
        ASSERT_EQ(rs->MoveNext(), S_OK);
        ++seen;
    }
    // The loop leaves the position at EOF. One more MoveNext from there is an error, unlike the
    // move that reached EOF, which succeeded.
    EXPECT_EQ(seen, 3u);
    clear_error_info();
    expect_error(rs->MoveNext(), 3021);
}

// ---- The download path, exactly as the reply conversion drives it -----------

TEST(RecordsetDownload, ColumnsOfDiscoveryRowsOfFillReadBackAfterMoveFirst) {
    // At 5000 characters this text is far longer than the defined size of 300 given to the
    // columns. It has to come back uncut, so the defined size describes the column and does not
    // limit its values.
    const std::u16string long_text(5000, u'x');
    const std::u16string unicode = u"Gr\u00FC\u00DFe \u65E5\u672C \U0001F600";
    ComPtr<_Recordset> rs = make_recordset();
    ComPtr<Fields> fields = fields_of(rs.get());
    // "A" and "a" are both accepted, because Append refuses only a name that matches exactly. The
    // same Fields object, taken while the recordset is closed, goes on serving lookups after Open.
    for (std::u16string_view name : {u"A", u"B", u"C", u"a"}) {
        Bstr n(name);
        ASSERT_EQ(fields->Append(n.get(), adVarChar, 300, adFldIsNullable, missing().get()), S_OK);
    }
    ASSERT_EQ(open(rs.get()), S_OK);

    // Record fill: one AddNew per record node, values set by name as text.
    using Values = std::vector<std::pair<std::u16string_view, std::u16string_view>>;
    // The first record puts "A" twice and must end with "2". It also leaves C and a without a put,
    // and the empty record leaves a whole row so; these cells have to read Null, while the empty
    // text put in B stays a text.
    const Values records[] = {
        {{u"A", u"1"}, {u"B", u""}, {u"A", u"2"}},  // a later node of one name overwrites
        {},                                         // a record node without field nodes
        {{u"B", long_text}, {u"C", unicode}, {u"a", u"lower"}},
    };
    for (const Values& rec : records) {
        ASSERT_EQ(rs->AddNew(missing().get(), missing().get()), S_OK);
        // Each field is looked up again for each value. The lookup by exact name has to choose
        // between "A" and "a" here, which a lookup that ignored case throughout could not do.
        for (auto [name, value] : rec) {
            ComPtr<Field> f;
            ASSERT_EQ(fields->get_Item(text(name).get(), f.put()), S_OK);
            ASSERT_EQ(f->put_Value(text(value).get()), S_OK);
        }
    }
    ASSERT_EQ(rs->MoveFirst(), S_OK);

    EXPECT_EQ(record_count(rs.get()), 3);
    // A null pointer marks a cell that the loop skips. Those two hold the long text and the mixed
    // scripts, and they are compared after the loop, where the expected text is built from the
    // same strings that were put.
    const char* expected[3][4] = {
        {"Text:2", "Text:", "Null", "Null"},
        {"Null", "Null", "Null", "Null"},
        {"Null", nullptr, nullptr, "Text:lower"},
    };
    for (int r = 0; r < 3; ++r) {
        ASSERT_FALSE(eof(rs.get()));
        for (SHORT c = 0; c < 4; ++c) {
            SCOPED_TRACE("row " + std::to_string(r) + " column " + std::to_string(c));
            if (expected[r][c]) {
                EXPECT_EQ(value_at(rs.get(), Variant::from_i2(c)), expected[r][c]);
            }
        }
        ASSERT_EQ(rs->MoveNext(), S_OK);
    }
    EXPECT_TRUE(eof(rs.get()));

    // The long value and the characters no code page holds come back whole.
    ASSERT_EQ(rs->MoveLast(), S_OK);
    // The position was at EOF after the loop, and MoveLast comes back from there to the third row,
    // which holds both values.
    EXPECT_EQ(value_at(rs.get(), text(u"B")), "Text:" + std::string(5000, 'x'));
    EXPECT_EQ(value_at(rs.get(), text(u"C")), "Text:" + automation::to_utf8(unicode));
    // "A" and "a" are two columns; each name finds its own.
    EXPECT_EQ(value_at(rs.get(), text(u"a")), "Text:lower");
    EXPECT_EQ(value_at(rs.get(), text(u"A")), "Null");
}

TEST(RecordsetDownload, ColumnsKeepNameTypeSizeAndAttributes) {
    // A name that begins with a punctuation mark is accepted as it stands. Position 1 then has to
    // give the second column, since positions count from 0 in the order of appending.
    ComPtr<_Recordset> rs = open_with({u"#text", u"ORDERNO"});
    ComPtr<Fields> fields = fields_of(rs.get());
    LONG count = 0;
    ASSERT_EQ(fields->get_Count(&count), S_OK);
    EXPECT_EQ(count, 2);
    ComPtr<Field> f;
    ASSERT_EQ(fields->get_Item(Variant::from_i4(1).get(), f.put()), S_OK);
    Bstr name;
    LONG type = 0, size = 0, attributes = 0;
    ASSERT_EQ(f->get_Name(name.put()), S_OK);
    ASSERT_EQ(f->get_Type(&type), S_OK);
    ASSERT_EQ(f->get_DefinedSize(&size), S_OK);
    ASSERT_EQ(f->get_Attributes(&attributes), S_OK);
    EXPECT_EQ(name.view(), u"ORDERNO");
    EXPECT_EQ(type, adVarChar);
    EXPECT_EQ(size, 300);
    EXPECT_EQ(attributes, adFldIsNullable);
}

// ---- Names --------------------------------------------------------------------

TEST(RecordsetNames, LookupPrefersTheExactNameThenTheFirstCaseInsensitiveMatch) {
    // Three columns differ only in case. "nAmE" equals none of them exactly, so the one appended
    // first, "name", is found. "OTHER" has a single match without regard to case and finds
    // "Other".
    ComPtr<_Recordset> rs = open_with({u"name", u"Name", u"NAME", u"Other"});
    const struct {
        std::u16string_view lookup;
        std::u16string_view found;
    } cases[] = {
        {u"name", u"name"}, {u"Name", u"Name"},   {u"NAME", u"NAME"},
        {u"nAmE", u"name"}, {u"OTHER", u"Other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(automation::to_utf8(c.lookup));
        ComPtr<Field> f;
        ASSERT_EQ(item(rs.get(), text(c.lookup), f), S_OK);
        Bstr n;
        ASSERT_EQ(f->get_Name(n.put()), S_OK);
        EXPECT_EQ(n.view(), c.found);
    }
}

TEST(RecordsetNames, AnExactDuplicateIsRefusedWithoutAddingAColumn) {
    // "CODE" beside "Code" is allowed and a second "Code" is not. The count of 2 at the end shows
    // that the refused call left no half-made column behind.
    ComPtr<_Recordset> rs = make_recordset();
    ASSERT_EQ(append(rs.get(), u"Code", adVarChar), S_OK);
    ASSERT_EQ(append(rs.get(), u"CODE", adVarChar), S_OK);
    clear_error_info();
    expect_error(append(rs.get(), u"Code", adVarChar), 3367);
    LONG count = 0;
    ASSERT_EQ(fields_of(rs.get())->get_Count(&count), S_OK);
    EXPECT_EQ(count, 2);
}

// ---- Position -------------------------------------------------------------------

TEST(RecordsetPosition, BofEofAndMovesOverTwoRows) {
    // With no rows, BOF and EOF are true together, and moving first or last succeeds without
    // changing that. Elsewhere in this test at most one of the two is true.
    ComPtr<_Recordset> rs = open_with({u"V"});
    EXPECT_TRUE(bof(rs.get()));
    EXPECT_TRUE(eof(rs.get()));
    EXPECT_EQ(rs->MoveFirst(), S_OK) << "MoveFirst without rows raises nothing";
    EXPECT_EQ(rs->MoveLast(), S_OK);
    EXPECT_TRUE(eof(rs.get()));
    EXPECT_EQ(record_count(rs.get()), 0);

    for (auto v : {u"r0", u"r1"}) {
        ASSERT_EQ(add_new(rs.get()), S_OK);
        ASSERT_EQ(put_value(rs.get(), text(u"V"), text(v)), S_OK);
    }
    // Each step: the move, then BOF, EOF and the value it reads ("-" for no current row).
    struct Step {
        // `call` is a pointer to a member function, which lets the table hold the move itself.
        // `value` is the text expected from column V after the move, even where the move failed.
        const char* move;
        HRESULT (_Recordset::*call)();
        HRESULT result;
        bool bof, eof;
        const char* value;
    };
    const HRESULT no_record = automation::hresult_from_error_number(3021);
    // The steps form one walk, so each starts where the one before it ended and they cannot be
    // reordered. A move from a row onto BOF or EOF succeeds; a further move the same way fails
    // with 3021 and leaves the position as it was. From BOF, MoveNext gives the first row, and
    // from EOF, MovePrevious gives the last.
    const Step steps[] = {
        {"MoveFirst", &_Recordset::MoveFirst, S_OK, false, false, "Text:r0"},
        {"MovePrevious to BOF", &_Recordset::MovePrevious, S_OK, true, false, "-"},
        {"MovePrevious at BOF", &_Recordset::MovePrevious, no_record, true, false, "-"},
        {"MoveNext from BOF", &_Recordset::MoveNext, S_OK, false, false, "Text:r0"},
        {"MoveLast", &_Recordset::MoveLast, S_OK, false, false, "Text:r1"},
        {"MoveNext to EOF", &_Recordset::MoveNext, S_OK, false, true, "-"},
        {"MoveNext at EOF", &_Recordset::MoveNext, no_record, false, true, "-"},
        {"MovePrevious from EOF", &_Recordset::MovePrevious, S_OK, false, false, "Text:r1"},
    };
    // Built in the same form as value_at builds its failure text, so the two strings can be
    // compared directly.
    const std::string no_current = "error " + std::to_string(static_cast<std::uint32_t>(no_record));
    for (const Step& s : steps) {
        SCOPED_TRACE(s.move);
        EXPECT_EQ(hex((rs.get()->*s.call)()), hex(s.result));
        EXPECT_EQ(bof(rs.get()), s.bof);
        EXPECT_EQ(eof(rs.get()), s.eof);
        EXPECT_EQ(value_at(rs.get(), text(u"V")),
                  std::string(s.value) == "-" ? no_current : s.value);
    }
}

TEST(RecordsetPosition, AWalkFromTheCurrentRowReadsOnlyTheRowsFromThere) {
    // Two moves from the first of four rows make row "2" current. The loop does not go back to the
    // start, so it has to read two rows and then meet EOF.
    ComPtr<_Recordset> rs = open_with({u"V"});
    for (auto v : {u"0", u"1", u"2", u"3"}) {
        ASSERT_EQ(add_new(rs.get()), S_OK);
        ASSERT_EQ(put_value(rs.get(), Variant::from_i2(0), text(v)), S_OK);
    }
    ASSERT_EQ(rs->MoveFirst(), S_OK);
    ASSERT_EQ(rs->MoveNext(), S_OK);
    ASSERT_EQ(rs->MoveNext(), S_OK);
    std::string walked;
    while (!eof(rs.get())) {
        walked += value_at(rs.get(), Variant::from_i2(0)) + ";";
        ASSERT_EQ(rs->MoveNext(), S_OK);
    }
    EXPECT_EQ(walked, "Text:2;Text:3;");
}

TEST(RecordsetPosition, AddNewAppendsAtTheEndAndMakesTheNewRowCurrent) {
    // The new row goes behind row "2" even though the first row was current. MovePrevious proves
    // the place: had the row been put after the first one, it would read "0". The new row itself
    // reads Null, as nothing of the row that was current is carried over.
    ComPtr<_Recordset> rs = open_with({u"V"});
    for (auto v : {u"0", u"1", u"2"}) {
        ASSERT_EQ(add_new(rs.get()), S_OK);
        ASSERT_EQ(put_value(rs.get(), Variant::from_i2(0), text(v)), S_OK);
    }
    ASSERT_EQ(rs->MoveFirst(), S_OK);
    ASSERT_EQ(add_new(rs.get()), S_OK);  // from the first row: still added at the end
    EXPECT_EQ(value_at(rs.get(), Variant::from_i2(0)), "Null");
    ASSERT_EQ(rs->MovePrevious(), S_OK);
    EXPECT_EQ(value_at(rs.get(), Variant::from_i2(0)), "Text:2");
    EXPECT_EQ(record_count(rs.get()), 4);
}

TEST(RecordsetState, OpeningWithoutColumnsAddsRowsWithoutValues) {
    // A recordset with no columns still counts and walks its rows. Position 0 is then already past
    // the last column, so looking it up gives the error for an unknown item and not one about the
    // position among the rows.
    ComPtr<_Recordset> rs = make_recordset();
    ASSERT_EQ(open(rs.get()), S_OK);
    LONG state = -1;
    ASSERT_EQ(rs->get_State(&state), S_OK);
    EXPECT_EQ(state, adStateOpen);
    ASSERT_EQ(rs->MoveFirst(), S_OK);
    ASSERT_EQ(add_new(rs.get()), S_OK);
    ASSERT_EQ(add_new(rs.get()), S_OK);
    ASSERT_EQ(rs->MoveFirst(), S_OK);
    EXPECT_EQ(record_count(rs.get()), 2);
    EXPECT_FALSE(eof(rs.get()));
    clear_error_info();
    ComPtr<Field> f;
    expect_error(item(rs.get(), Variant::from_i2(0), f), 3265);
}

TEST(RecordsetState, CloseDropsTheRowsAndKeepsTheColumnsForAnotherOpen) {
    // Close is what makes Append possible again. After the second Open the row with "v" is gone,
    // while column A is still there beside the new B.
    ComPtr<_Recordset> rs = open_with({u"A"});
    ASSERT_EQ(add_new(rs.get()), S_OK);
    ASSERT_EQ(put_value(rs.get(), text(u"A"), text(u"v")), S_OK);
    ASSERT_EQ(rs->Close(), S_OK);
    LONG state = -1;
    ASSERT_EQ(rs->get_State(&state), S_OK);
    EXPECT_EQ(state, adStateClosed);
    // Closed: columns can be appended again.
    ASSERT_EQ(append(rs.get(), u"B", adVarChar), S_OK);
    ASSERT_EQ(open(rs.get()), S_OK);
    EXPECT_EQ(record_count(rs.get()), 0);
    EXPECT_TRUE(eof(rs.get()));
    LONG count = 0;
    ASSERT_EQ(fields_of(rs.get())->get_Count(&count), S_OK);
    EXPECT_EQ(count, 2);
}

TEST(RecordsetState, AddNewAndUpdateWithOneFieldAndItsValue) {
    // The field argument may be a name, as in AddNew here, or a position, as in the Update below.
    // Update writes to the current row, so the value in B stays while A is filled. With both
    // arguments missing, Update changes no value and succeeds.
    ComPtr<_Recordset> rs = open_with({u"A", u"B"});
    ASSERT_EQ(rs->AddNew(text(u"B").get(), text(u"b0").get()), S_OK);
    EXPECT_EQ(value_at(rs.get(), text(u"B")), "Text:b0");
    EXPECT_EQ(value_at(rs.get(), text(u"A")), "Null");
    ASSERT_EQ(rs->Update(Variant::from_i4(0).get(), text(u"a0").get()), S_OK);
    EXPECT_EQ(value_at(rs.get(), text(u"A")), "Text:a0");
    ASSERT_EQ(rs->Update(missing().get(), missing().get()), S_OK);

    // A field without a value, or an unknown field, adds no row.
    clear_error_info();
    // A field given without a value is refused as a bad argument, and an unknown field as an item
    // not found. The count stays 1 after both, so a caller who handles the error finds no stray
    // empty row at the end.
    expect_error(rs->AddNew(text(u"A").get(), missing().get()), 3001);
    clear_error_info();
    expect_error(rs->AddNew(text(u"Z").get(), text(u"z").get()), 3265);
    EXPECT_EQ(record_count(rs.get()), 1);
}

// ---- Errors -----------------------------------------------------------------------

// Every operation that needs an open recordset, on one that was never opened
// and on one that was opened and closed again.
class ClosedRecordset : public ::testing::TestWithParam<bool> {
  protected:
    // The Field is taken while the recordset is closed in one case and while it is open with a row
    // in the other. Either way the test body starts with a closed recordset and a live Field on
    // its column. A fatal failure here makes googletest skip the body, so the pointers can be used
    // there without another check.
    void SetUp() override {
        rs_ = make_recordset();
        ASSERT_EQ(append(rs_.get(), u"A", adVarChar), S_OK);
        if (GetParam()) {
            ASSERT_EQ(open(rs_.get()), S_OK);
            ASSERT_EQ(add_new(rs_.get()), S_OK);
            ASSERT_EQ(item(rs_.get(), Variant::from_i2(0), field_), S_OK);
            ASSERT_EQ(rs_->Close(), S_OK);
        } else {
            ASSERT_EQ(item(rs_.get(), Variant::from_i2(0), field_), S_OK);
        }
    }
    ComPtr<_Recordset> rs_;
    ComPtr<Field> field_;
};

TEST_P(ClosedRecordset, EveryRowOperationRaises3704) {
    // Raw pointers are enough in the lambdas, since the fixture holds the references for the whole
    // test.
    _Recordset* rs = rs_.get();
    Field* f = field_.get();
    const struct {
        const char* name;
        std::function<HRESULT()> call;
    } cases[] = {
        {"EOF",
         [&] {
             VARIANT_BOOL b;
             return rs->get_EOF(&b);
         }},
        {"BOF",
         [&] {
             VARIANT_BOOL b;
             return rs->get_BOF(&b);
         }},
        {"RecordCount",
         [&] {
             LONG n;
             return rs->get_RecordCount(&n);
         }},
        {"MoveFirst", [&] { return rs->MoveFirst(); }},
        {"MoveNext", [&] { return rs->MoveNext(); }},
        {"MovePrevious", [&] { return rs->MovePrevious(); }},
        {"MoveLast", [&] { return rs->MoveLast(); }},
        {"AddNew", [&] { return add_new(rs); }},
        {"Update", [&] { return rs->Update(missing().get(), missing().get()); }},
        {"Close", [&] { return rs->Close(); }},
        {"Value get",
         [&] {
             Variant v;
             return f->get_Value(v.put());
         }},
        {"Value put", [&] { return f->put_Value(text(u"x").get()); }},
    };
    // Each call has to fail with 3704 by itself, and the error is cleared before each so that it
    // must set its own error object. Close belongs to the list too: closing a closed recordset is
    // an error and not a silent success.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_error_info();
        expect_error(c.call(), 3704);
    }
    // What describes the columns works closed.
    LONG n = 0;
    EXPECT_EQ(fields_of(rs)->get_Count(&n), S_OK);
    EXPECT_EQ(n, 1);
    Bstr name;
    EXPECT_EQ(f->get_Name(name.put()), S_OK);
    LONG state = -1;
    EXPECT_EQ(rs->get_State(&state), S_OK);
    EXPECT_EQ(state, adStateClosed);
}

// Bool() runs the test with false and then with true, which SetUp reads as "never opened" and
// "opened and closed again".
INSTANTIATE_TEST_SUITE_P(NeverOpenedOrClosedAgain, ClosedRecordset, ::testing::Bool());

TEST(RecordsetErrors, ItemOutsideTheColumnsRaises3265) {
    // With two columns the valid positions are 0 and 1. The text "0" is looked up as a name and
    // not turned into a position. The position 1LL << 40 has zeros in its low 32 bits, so code
    // that cut it to a LONG would find column 0 instead of failing.
    ComPtr<_Recordset> rs = open_with({u"A", u"B"});
    const struct {
        const char* name;
        Variant index;
    } cases[] = {
        {"position -1", Variant::from_i2(-1)},
        {"position = Count", Variant::from_i2(2)},
        {"far position", Variant::from_i4(100000)},
        {"unknown name", text(u"C")},
        {"numeric text is a name", text(u"0")},
        {"empty name", text(u"")},
        {"Empty", Variant()},
        {"Null", Variant::null()},
        {"missing", missing()},
        {"huge 64-bit position", Variant::from_i8(1LL << 40)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComPtr<Field> f;
        // A marker that is not null, so that the later check can tell a cleared out-parameter from
        // one that was left alone. It is never followed, just compared.
        Field* raw = reinterpret_cast<Field*>(0x1);
        clear_error_info();
        expect_error(fields_of(rs.get())->get_Item(c.index.get(), &raw), 3265);
        EXPECT_EQ(raw, nullptr) << "the out-parameter is cleared on failure";
    }
}

TEST(RecordsetErrors, ItemAcceptsEveryIntegerTypeAndReferences) {
    ComPtr<_Recordset> rs = open_with({u"A", u"B"});
    // Only column B of the row gets a value, so an index that resolved to column 0 would read
    // "Null" and be noticed.
    ASSERT_EQ(add_new(rs.get()), S_OK);
    ASSERT_EQ(put_value(rs.get(), text(u"B"), text(u"b")), S_OK);
    // The by-reference variants below point at these variables and do not own them. They therefore
    // have to stay in scope until the last case has run, and name_ref is a separate variable
    // because the variant holds a pointer to the BSTR pointer.
    SHORT i2 = 1;
    LONG i4 = 1;
    Variant inner = Variant::from_i4(1);
    Bstr name(u"B");
    BSTR name_ref = name.get();
    // VT_BYREF in the type says that the variant holds an address. The lookup has to follow it and
    // then treat what it finds there as it would treat a direct index, including a further variant
    // or a name.
    auto by_ref = [](VARTYPE vt, void* p) {
        Variant v;
        v.put()->vt = VT_BYREF | vt;
        v.get().byref = p;
        return v;
    };
    // Writing 1 through the 64-bit member sets all eight bytes of the value. On a little-endian
    // machine each narrower integer member then reads 1 as well, so one helper serves the ten
    // integer types.
    auto typed = [](VARTYPE vt) {
        Variant v;
        v.put()->vt = vt;
        v.get().ullVal = 1;
        return v;
    };
    const struct {
        const char* name;
        Variant index;
    } cases[] = {
        {"VT_I1", typed(VT_I1)},
        {"VT_UI1", typed(VT_UI1)},
        {"VT_I2", typed(VT_I2)},
        {"VT_UI2", typed(VT_UI2)},
        {"VT_I4", typed(VT_I4)},
        {"VT_UI4", typed(VT_UI4)},
        {"VT_I8", typed(VT_I8)},
        {"VT_UI8", typed(VT_UI8)},
        {"VT_INT", typed(VT_INT)},
        {"VT_UINT", typed(VT_UINT)},
        {"VT_BYREF|VT_I2", by_ref(VT_I2, &i2)},
        {"VT_BYREF|VT_I4", by_ref(VT_I4, &i4)},
        {"VT_BYREF|VT_VARIANT", by_ref(VT_VARIANT, &inner.get())},
        {"VT_BYREF|VT_BSTR (a name)", by_ref(VT_BSTR, &name_ref)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(value_at(rs.get(), c.index), "Text:b");
    }
}

TEST(RecordsetErrors, NoCurrentRecordRaises3021) {
    // There are three ways to have no current row: no rows at all, a position past the last one
    // and a position before the first. AddNew leaves the new row current, so a single move in
    // either direction is enough to leave it.
    ComPtr<_Recordset> empty = open_with({u"A"});
    ComPtr<_Recordset> walked = open_with({u"A"});
    ASSERT_EQ(add_new(walked.get()), S_OK);
    ASSERT_EQ(walked->MoveNext(), S_OK);  // past the only row
    ComPtr<_Recordset> before = open_with({u"A"});
    ASSERT_EQ(add_new(before.get()), S_OK);
    ASSERT_EQ(before->MovePrevious(), S_OK);  // before the only row

    const struct {
        const char* name;
        _Recordset* rs;
    } where[] = {{"no rows", empty.get()}, {"at EOF", walked.get()}, {"at BOF", before.get()}};
    for (const auto& w : where) {
        // Looking up a field succeeds without a current row, because a Field stands for a column.
        // Only reading or writing its value needs a row, which is why the error is expected from
        // the calls below and not from this one.
        ComPtr<Field> f;
        ASSERT_EQ(item(w.rs, Variant::from_i2(0), f), S_OK);
        const struct {
            const char* name;
            std::function<HRESULT()> call;
        } cases[] = {
            {"Value get",
             [&] {
                 Variant v;
                 return f->get_Value(v.put());
             }},
            {"Value put", [&] { return f->put_Value(text(u"x").get()); }},
            {"Update", [&] { return w.rs->Update(missing().get(), missing().get()); }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(w.name) + ": " + c.name);
            clear_error_info();
            expect_error(c.call(), 3021);
        }
    }
}

TEST(RecordsetErrors, ArgumentsAndStateThatTheRecordsetRefuses) {
    // One recordset is open and the other closed, so that a call fails for the reason under test:
    // Append and Open are tried on the open one, while bad arguments go to the closed one, where
    // the state would allow the call.
    ComPtr<_Recordset> open_rs = open_with({u"A"});
    ComPtr<_Recordset> closed_rs = make_recordset();
    Bstr b(u"B");
    Variant connection = text(u"Provider=x;Data Source=y");
    Variant source = text(u"SELECT * FROM t");
    const struct {
        const char* name;
        int number;
        std::function<HRESULT()> call;
    } cases[] = {
        {"Append while open", 3219, [&] { return append(open_rs.get(), u"B", adVarChar); }},
        {"Open while open", 3705, [&] { return open(open_rs.get()); }},
        {"Open with a source", 3251,
         [&] { return closed_rs->Open(source.get(), missing().get(), -1, -1, -1); }},
        {"Open with a connection", 3251,
         [&] { return closed_rs->Open(missing().get(), connection.get(), -1, -1, -1); }},
        {"Append an unknown type", 3001, [&] { return append(closed_rs.get(), u"B", 9999); }},
        {"Append a negative size", 3001,
         [&] { return append(closed_rs.get(), u"B", adVarChar, -1); }},
        {"Append with a value", 3001,
         [&] {
             return fields_of(closed_rs.get())
                 ->Append(b.get(), adVarChar, 10, adFldIsNullable, text(u"v").get());
         }},
    };
    // The same error check serves the different error numbers. Five of these calls go to the
    // closed recordset, and the state and count read afterwards show that it is still closed and
    // without columns.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_error_info();
        expect_error(c.call(), c.number);
    }
    // None of them changed anything.
    LONG state = -1, count = -1;
    ASSERT_EQ(closed_rs->get_State(&state), S_OK);
    ASSERT_EQ(fields_of(closed_rs.get())->get_Count(&count), S_OK);
    EXPECT_EQ(state, adStateClosed);
    EXPECT_EQ(count, 0);
}

TEST(RecordsetErrors, DescriptionsCarryTheStandardTextAndTheDetail) {
    ComPtr<_Recordset> rs = open_with({u"A"});
    ComPtr<Field> f;
    clear_error_info();
    // The lookup fails on the Fields object, so the source has to name that object's interface and
    // not the recordset. The description has to hold both the general wording and the name that
    // was asked for.
    ASSERT_NE(item(rs.get(), text(u"Missing"), f), S_OK);
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
    Bstr description, source;
    info->GetDescription(description.put());
    info->GetSource(source.put());
    EXPECT_NE(description.view().find(u"Item cannot be found"), std::u16string_view::npos);
    EXPECT_NE(description.view().find(u"Missing"), std::u16string_view::npos);
    EXPECT_EQ(source.view(), u"Orlivex.Fields");
}

TEST(RecordsetErrors, NullOutPointersGiveEPointer) {
    // The recordset is open and on a row, so the state gives these calls no reason to fail. The
    // null pointer is the one thing wrong, and it has to give E_POINTER and not one of the
    // numbered errors.
    ComPtr<_Recordset> rs = open_with({u"A"});
    ASSERT_EQ(add_new(rs.get()), S_OK);
    ComPtr<Fields> fields = fields_of(rs.get());
    ComPtr<Field> f;
    ASSERT_EQ(item(rs.get(), Variant::from_i2(0), f), S_OK);
    const struct {
        const char* name;
        std::function<HRESULT()> call;
    } cases[] = {
        {"create_recordset", [] { return create_recordset(nullptr); }},
        {"EOF", [&] { return rs->get_EOF(nullptr); }},
        {"BOF", [&] { return rs->get_BOF(nullptr); }},
        {"Fields", [&] { return rs->get_Fields(nullptr); }},
        {"RecordCount", [&] { return rs->get_RecordCount(nullptr); }},
        {"State", [&] { return rs->get_State(nullptr); }},
        {"Count", [&] { return fields->get_Count(nullptr); }},
        {"Item", [&] { return fields->get_Item(Variant::from_i2(0).get(), nullptr); }},
        {"Name", [&] { return f->get_Name(nullptr); }},
        {"Type", [&] { return f->get_Type(nullptr); }},
        {"Value", [&] { return f->get_Value(nullptr); }},
        {"QueryInterface", [&] { return rs->QueryInterface(IID_IUnknown, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(c.call()), hex(E_POINTER));
    }
}

TEST(RecordsetErrors, FailedCallsClearTheirOutParameters) {
    // Both variables start at 7, a value the getters would not give here. Finding 0 afterwards
    // shows that a failed call wrote to them, so a caller who overlooks the result does not go on
    // with a stale value.
    ComPtr<_Recordset> rs = make_recordset();  // closed
    VARIANT_BOOL b = 7;
    EXPECT_NE(rs->get_EOF(&b), S_OK);
    EXPECT_EQ(b, 0);
    LONG n = 7;
    EXPECT_NE(rs->get_RecordCount(&n), S_OK);
    EXPECT_EQ(n, 0);
}

// ---- Value put: conversion to the column's type ---------------------------------

TEST(RecordsetValues, PutConvertsToTheColumnType) {
    // Three things hang together here: by_ref_text owns the string, by_ref_bstr holds its pointer,
    // and the variant holds the address of by_ref_bstr. The first two have to outlive the cases
    // that use the third.
    Bstr by_ref_text(u"12");
    BSTR by_ref_bstr = by_ref_text.get();
    Variant by_ref;
    by_ref.put()->vt = VT_BYREF | VT_BSTR;
    by_ref.get().pbstrVal = &by_ref_bstr;
    // The `stored` text says which outcome is expected. What show() writes starts with a letter,
    // so a text that starts with a digit can only be an error number. Rounding goes to the even
    // neighbour, so 2.5 becomes 2. The value 70000 is refused for adSmallInt, whose largest number
    // is 32767. Empty is kept as it is even in an integer column that takes no Null.
    const struct {
        const char* name;
        LONG type;
        LONG attributes;
        Variant value;
        const char* stored;  // what get_Value shows, or an error number as "3421"
    } cases[] = {
        {"text kept in adVarChar", adVarChar, adFldIsNullable, text(u"abc"), "Text:abc"},
        {"number to adVarChar", adVarChar, adFldIsNullable, Variant::from_i4(42), "Text:42"},
        {"text to adInteger", adInteger, 0, text(u"42"), "I4:42"},
        {"text to adSmallInt", adSmallInt, 0, text(u" -7 "), "I2:-7"},
        {"fraction to adInteger rounds half to even", adInteger, 0, Variant::from_r8(2.5), "I4:2"},
        {"text to adDouble", adDouble, 0, text(u"1.5"), "R8:1.500000"},
        {"by-reference text to adInteger", adInteger, 0, by_ref, "I4:12"},
        {"adVariant keeps the type", adVariant, adFldIsNullable, Variant::from_i2(5), "I2:5"},
        {"Empty kept", adInteger, 0, Variant(), "Empty"},
        {"Null in a nullable column", adInteger, adFldIsNullable, Variant::null(), "Null"},
        {"Null in a may-be-null column", adVarChar, adFldMayBeNull, Variant::null(), "Null"},
        {"Null in a column without Null", adVarChar, 0, Variant::null(), "3421"},
        {"text that is no number", adInteger, 0, text(u"abc"), "3421"},
        {"a number out of range", adSmallInt, 0, Variant::from_i4(70000), "3421"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComPtr<_Recordset> rs = make_recordset();
        ASSERT_EQ(append(rs.get(), u"C", c.type, 10, c.attributes), S_OK);
        ASSERT_EQ(open(rs.get()), S_OK);
        ASSERT_EQ(add_new(rs.get()), S_OK);
        clear_error_info();
        const HRESULT hr = put_value(rs.get(), text(u"C"), c.value);
        if (std::isdigit(static_cast<unsigned char>(c.stored[0]))) {
            expect_error(hr, std::atoi(c.stored));
            // A column reads Null until something is put in it, even one whose attributes refuse
            // Null. The refusal concerns the put, not the state of a new row.
            EXPECT_EQ(value_at(rs.get(), text(u"C")), "Null") << "nothing was stored";
        } else {
            EXPECT_EQ(hex(hr), hex(S_OK));
            EXPECT_EQ(value_at(rs.get(), text(u"C")), c.stored);
        }
    }
}

TEST(RecordsetValues, AFailedPutKeepsTheOldValue) {
    // Both ways to fail are tried on one value: a text that is no number, and Null in a column
    // that does not take it. The 9 has to survive both, so the new value must be converted and
    // checked before the old one is given up.
    ComPtr<_Recordset> rs = make_recordset();
    ASSERT_EQ(append(rs.get(), u"N", adInteger, 4, 0), S_OK);
    ASSERT_EQ(open(rs.get()), S_OK);
    ASSERT_EQ(add_new(rs.get()), S_OK);
    ASSERT_EQ(put_value(rs.get(), text(u"N"), Variant::from_i4(9)), S_OK);
    EXPECT_NE(put_value(rs.get(), text(u"N"), text(u"nine")), S_OK);
    EXPECT_NE(put_value(rs.get(), text(u"N"), Variant::null()), S_OK);
    EXPECT_EQ(value_at(rs.get(), text(u"N")), "I4:9");
}

// Values replaced over and over, longer each time, so that their old room piles
// up and the text storage is compacted under the rows several times; texts that
// shrink, numbers and Null in between. The first rows are written once and then
// left alone. Every row must read back what was put last.
TEST(RecordsetValues, ReplacedValuesLeaveEveryOtherValueIntact) {
    constexpr int kRows = 40;
    constexpr int kRounds = 240;
    constexpr int kKept = 10;
    ComPtr<_Recordset> rs = make_recordset();
    ASSERT_EQ(append(rs.get(), u"T", adVarChar, 300, adFldIsNullable), S_OK);
    ASSERT_EQ(append(rs.get(), u"V", adVariant, 0, adFldIsNullable), S_OK);
    ASSERT_EQ(open(rs.get()), S_OK);
    // The tail tells which put a text came from. For row 3 and round 5 it is 608 times "d", then
    // "#3005". Rounds stay below 1000, so no two pairs of row and round give the same tail, and a
    // text that ended up in another row could not pass for the right one.
    auto text_for = [](int row, int round) {
        std::u16string t(static_cast<std::size_t>(600 + round + row % 7), u'a' + row % 26);
        t += u"#" + automation::from_utf8(std::to_string(row * 1000 + round));
        return t;
    };
    // Holds, for each row, what the last put should read back as. It is kept as show() text, so
    // that numbers, Null and texts can be compared alike.
    std::vector<std::string> last_t(kRows), last_v(kRows);
    for (int r = 0; r < kRows; ++r) ASSERT_EQ(add_new(rs.get()), S_OK);
    for (int round = 0; round < kRounds; ++round) {
        // The row counter and the current row have to move together. MoveNext stands in the loop
        // header, so it also runs when the body is left early by `continue`.
        ASSERT_EQ(rs->MoveFirst(), S_OK);
        for (int r = 0; r < kRows; ++r, rs->MoveNext()) {
            if (r < kKept && round > 0) continue;  // written once, then only carried along
            // Growing text (new room), then now and then a shorter one (room reused).
            const std::u16string t = round % 5 == 4 ? std::u16string(40, u's') : text_for(r, round);
            ASSERT_EQ(put_value(rs.get(), text(u"T"), text(t)), S_OK);
            last_t[r] = "Text:" + automation::to_utf8(t);
            // The variant column goes round a text, a number and Null, so its room for a text is
            // given up and needed again. The text is made for row r + 1, which keeps it different
            // from the one in column T.
            Variant v = round % 3 == 0   ? text(text_for(r + 1, round))
                        : round % 3 == 1 ? Variant::from_i4(r * 7 + round)
                                         : Variant::null();
            ASSERT_EQ(put_value(rs.get(), text(u"V"), v), S_OK);
            last_v[r] = show(v.get());
        }
    }
    // The last round, 239, leaves 40 times "s" and a Null in the rewritten rows, as 239 % 5 is 4
    // and 239 % 3 is 2. Rows 0 to 9 still hold their long texts from round 0, which had to come
    // through all the later puts.
    ASSERT_EQ(rs->MoveFirst(), S_OK);
    for (int r = 0; r < kRows; ++r, rs->MoveNext()) {
        SCOPED_TRACE("row " + std::to_string(r));
        EXPECT_EQ(value_at(rs.get(), text(u"T")), last_t[r]);
        EXPECT_EQ(value_at(rs.get(), text(u"V")), last_v[r]);
    }
}

// Texts are kept in one byte per character where every character fits (up to
// U+00FF), else in UTF-16, and held in the value's own cell up to 15 bytes:
// each reads back, by Value and through the reader, as it was put, and so does
// each replaced by any other (in place where its room allows, which texts of
// odd length leave at odd places; into or out of the cell across its edge).
TEST(RecordsetValues, TextsOfEveryWidthReadBackAsTheyWerePut) {
    // Strings with a length given, such as the one with a zero in the middle, need it because the
    // plain constructor would stop at the zero. The lone surrogate is not valid UTF-16 and still
    // has to come back unchanged.
    const std::u16string texts[] = {
        u"",
        u"x",
        u"15 bytes: \u00E9\u00FF!!!",  // the most a cell holds
        u"sixteen bytes!!!",           // one more: in the arena
        std::u16string(7, u'\u0416'),  // 7 UTF-16 units (14 bytes): in the cell
        std::u16string(8, u'\u0416'),  // 8 (16 bytes): in the arena
        u"plain ASCII text",
        u"\u00FF at the edge \u00E9\u00E0",
        u"\u0100 just past it",
        u"caf\u00E9 \u20AC 5",
        u"\U0001F600 beyond the BMP",
        std::u16string(u"a\0b", 3),
        std::u16string(1, char16_t{0xD800}) + u" lone",
        std::u16string(301, u'n'),
        std::u16string(301, u'\u4E2D'),
        std::u16string(300000, u'N'),  // a block of its own
        std::u16string(150000, u'\u0416'),
    };
    ComPtr<_Recordset> rs = make_recordset();
    ASSERT_EQ(append(rs.get(), u"T", adVarChar), S_OK);
    ASSERT_EQ(open(rs.get()), S_OK);
    // A single reader is used for the whole test. It follows the current row, so it does not have
    // to be made again after AddNew or a move.
    const Reader reader = Reader::of(rs.get());
    ASSERT_TRUE(reader);
    // The texts are compared inside EXPECT_TRUE, so that a failure does not print strings of up to
    // 300,000 characters. The ASSERTs leave only the lambda, and the loops around it go on.
    const auto expect_text = [&](const std::u16string& t) {
        ComPtr<Field> field;
        ASSERT_EQ(item(rs.get(), Variant::from_i4(0), field), S_OK);
        Variant v;
        ASSERT_EQ(field->get_Value(v.put()), S_OK);
        ASSERT_EQ(v.vt(), VT_BSTR);
        EXPECT_TRUE(automation::bstr_view(v.get().bstrVal) == t) << "by Value";
        std::u16string seen;
        ASSERT_TRUE(read_text(reader, 0, seen));
        EXPECT_TRUE(seen == t) << "through the reader";
    };
    // 17 texts in pairs make 289 rows. A row gets the first text and then the second, which covers
    // each change of width and of length in both directions, and also a text replaced by itself.
    for (const std::u16string& first : texts) {
        for (const std::u16string& then : texts) {
            SCOPED_TRACE(automation::to_utf8(first.substr(0, 20)) + " then " +
                         automation::to_utf8(then.substr(0, 20)));
            ASSERT_EQ(add_new(rs.get()), S_OK);
            ASSERT_EQ(put_value(rs.get(), Variant::from_i4(0), text(first)), S_OK);
            expect_text(first);
            ASSERT_EQ(put_value(rs.get(), Variant::from_i4(0), text(then)), S_OK);
            expect_text(then);
        }
    }
    // Every row still holds its last text after all the others were put.
    ASSERT_EQ(rs->MoveFirst(), S_OK);
    // The loops run in the same order as the ones that added the rows, so `then` is the last text
    // put into the current row.
    for (const std::u16string& first : texts) {
        for (const std::u16string& then : texts) {
            (void)first;
            expect_text(then);
            ASSERT_EQ(rs->MoveNext(), S_OK);
        }
    }
}

// Values are kept only where they were put. Rows filled in several orders
// (column order, reverse, strided, rows revisited after every row exists, so
// that their cells move and the moved-from room is reused), texts replaced by
// longer and shorter ones, numbers and Null: every value reads back as the last
// put, by position and by name, and every value never put reads Null.
TEST(RecordsetValues, ValuesReadBackWhateverTheOrderTheyWerePutIn) {
    constexpr int kCols = 24;
    struct Case {
        const char* name;
        int rows;
        // The column of the k-th put into a row on pass p (-1: none).
        std::function<int(int row, int pass, int k)> column;
        int passes;
        int puts_per_pass;
    };
    // The orders are worked out modulo 24. In the revisited rows the column is p * 7 % 24, which
    // gives 0, 7, 14, 21, 4 and so on; as 7 and 24 share no factor, the 24 passes reach each
    // column once. With steps of 5, the columns for k from 5 to 9 of one pass are those for k from
    // 0 to 4 of the next, so half of them are written again with another length.
    const Case cases[] = {
        {"column order, one pass", 50, [](int, int, int k) { return k; }, 1, kCols},
        {"reverse order", 50, [](int, int, int k) { return kCols - 1 - k; }, 1, kCols},
        {"every third column", 50, [](int r, int, int k) { return (3 * k + r) % kCols; }, 1, 8},
        // One value per row per pass, every row visited in each pass: each run
        // outgrows its room several times far from the end of the cells, so the
        // cells move often enough for their dead room to be reclaimed.
        {"rows revisited, one column per pass", 4000,
         [](int r, int p, int) { return (p * 7 + (r % 5 == 0 ? 3 : 0)) % kCols; }, kCols, 1},
        {"the same columns again, texts of new lengths", 300,
         [](int r, int p, int k) { return (k * 5 + r + p) % kCols; }, 6, 10},
        // Past the end of a row filled in order: gaps of one and of three
        // (filled with Nulls), then of four (the row turns sparse, dropping its
        // Nulls), then into the gaps and beyond; again on the next pass.
        {"gaps past the end of the row, small then large", 60,
         [](int r, int, int k) {
             static constexpr int kOrder[] = {0, 2, 6, 7, 12, 1, 3, 23, 5, 8};
             return (kOrder[k] + r % 2) % kCols;
         },
         2, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComPtr<_Recordset> rs = make_recordset();
        // Columns 3, 7, 11 and so on up to 23 are adVariant and keep a number as a number. The
        // others are text columns, which matters below, where only variant columns are given
        // numbers or Null.
        for (int j = 0; j < kCols; ++j) {
            const std::u16string name = u"C" + automation::from_utf8(std::to_string(j));
            ASSERT_EQ(append(rs.get(), name, j % 4 == 3 ? adVariant : adVarChar), S_OK);
        }
        ASSERT_EQ(open(rs.get()), S_OK);
        // The model starts with Null throughout, so a cell that no put reaches is checked as well,
        // and a value that strayed into it is found.
        std::vector<std::vector<std::string>> model(static_cast<std::size_t>(c.rows),
                                                    std::vector<std::string>(kCols, "Null"));
        // The rows are added before any value is put. The passes then fill rows that already have
        // others behind them, instead of filling the last row each time.
        for (int r = 0; r < c.rows; ++r) ASSERT_EQ(add_new(rs.get()), S_OK);
        for (int p = 0; p < c.passes; ++p) {
            ASSERT_EQ(rs->MoveFirst(), S_OK);
            for (int r = 0; r < c.rows; ++r, rs->MoveNext()) {
                for (int k = 0; k < c.puts_per_pass; ++k) {
                    const int j = c.column(r, p, k);
                    Variant v;
                    // The text carries both its column, as the letter, and its row, as the number
                    // at the end. For row 3, pass 1 and column 2 it is 34 times "c" and then "3",
                    // as 3 * 7 + 13 is 34. The length changes with the pass, so a column written
                    // again seldom gets a text of the old size.
                    if (j % 4 == 3 && (r + p) % 3 == 1)
                        v = Variant::from_i4(r * 100 + p);
                    else if (j % 4 == 3 && (r + p) % 3 == 2)
                        v = Variant::null();
                    else
                        v = text(std::u16string(static_cast<std::size_t>((r * 7 + p * 13) % 40),
                                                u'a' + j) +
                                 automation::from_utf8(std::to_string(r)));
                    ASSERT_EQ(put_value(rs.get(), Variant::from_i4(j), v), S_OK);
                    model[static_cast<std::size_t>(r)][static_cast<std::size_t>(j)] = show(v.get());
                }
            }
        }
        ASSERT_EQ(rs->MoveFirst(), S_OK);
        const Reader reader = Reader::of(rs.get());
        ASSERT_TRUE(reader);
        for (int r = 0; r < c.rows; ++r, rs->MoveNext()) {
            for (int j = 0; j < kCols; ++j) {
                const std::string want =
                    model[static_cast<std::size_t>(r)][static_cast<std::size_t>(j)];
                ASSERT_EQ(value_at(rs.get(), Variant::from_i4(j)), want)
                    << "row " << r << " column " << j;
                // The reader sees exactly the texts, and nothing else.
                std::u16string seen;
                const bool is_text = read_text(reader, static_cast<std::size_t>(j), seen);
                // Compares the reader's text only where it answered; otherwise it compares `want`
                // with itself. The check after it closes that gap, as the reader has to answer
                // exactly where the model holds a text.
                ASSERT_EQ(is_text ? "Text:" + automation::to_utf8(seen) : want, want)
                    << "row " << r << " column " << j;
                ASSERT_EQ(is_text, want.rfind("Text:", 0) == 0) << "row " << r << " column " << j;
                // Names are tried for columns 0, 6, 12 and 18, on top of the lookup by position
                // that is done for each column.
                if (j % 6 == 0) {
                    const std::u16string name = u"C" + automation::from_utf8(std::to_string(j));
                    ASSERT_EQ(value_at(rs.get(), text(name)), want) << "row " << r << " by name";
                }
            }
        }
        EXPECT_TRUE(eof(rs.get()));
    }
}

// A recordset as wide as it is long with one value per row (a reply whose every
// record uses a name of its own): each row reads its own value and Null elsewhere.
TEST(RecordsetValues, AWideRecordsetWithOneValuePerRow) {
    // 3000 rows of 3000 columns make nine million cells, of which 3000 hold a value. Row r has its
    // value in column r, so each row starts at a different place and the first and last columns
    // are covered too.
    constexpr int kSize = 3000;
    ComPtr<_Recordset> rs = make_recordset();
    for (int j = 0; j < kSize; ++j)
        ASSERT_EQ(append(rs.get(), u"N" + automation::from_utf8(std::to_string(j)), adVarChar),
                  S_OK);
    ASSERT_EQ(open(rs.get()), S_OK);
    for (int r = 0; r < kSize; ++r) {
        if (r % 2 == 0) {  // the value given to AddNew, or put after it
            ASSERT_EQ(rs->AddNew(Variant::from_i4(r).get(), text(u"v").get()), S_OK);
        } else {
            ASSERT_EQ(add_new(rs.get()), S_OK);
            ASSERT_EQ(put_value(rs.get(), Variant::from_i4(r), text(u"v")), S_OK);
        }
    }
    ASSERT_EQ(rs->MoveFirst(), S_OK);
    for (int r = 0; r < kSize; ++r, rs->MoveNext()) {
        // Looks at the value, its two neighbours and both ends of the row instead of all 3000
        // columns. The neighbours fall outside the table in the first and last rows, at -1 and
        // 3000, and are skipped there.
        for (int j : {0, r - 1, r, r + 1, kSize - 1}) {
            if (j < 0 || j >= kSize) continue;
            ASSERT_EQ(value_at(rs.get(), Variant::from_i4(j)), j == r ? "Text:v" : "Null")
                << "row " << r << " column " << j;
        }
    }
}

// Random puts (seeded) against a model: rows added with and without a value,
// texts of every length in one byte and in two, numbers, Null and Empty, into
// the last row and into earlier ones, in any column: rows dense and sparse,
// runs that move, the texts compacted under them (each seed) and the cells
// (the second). Every value reads back as the model says, by Value and
// through the reader.
TEST(RecordsetValues, RandomPutsReadBackAsTheModelSays) {
    // The parity of the seed picks the shape. Seed 4 allows from 200 to 3199 rows and mostly
    // writes to the last one. Seed 5 allows from 50 to 349 rows and sends about half of the puts
    // to a row chosen from all of them.
    for (const unsigned seed : {4u, 5u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        // The sequence of mt19937 is fixed by the C++ standard, and a plain remainder keeps the
        // derived numbers the same on each library, which the standard distributions do not
        // promise. `n` must not be 0. Adding, removing or reordering a call to this changes
        // everything drawn after it.
        const auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
        const std::size_t cols = 5 + below(400);
        const std::size_t rows = seed % 2 ? 50 + below(300) : 200 + below(3000);
        ComPtr<_Recordset> rs = make_recordset();
        for (std::size_t j = 0; j < cols; ++j)
            ASSERT_EQ(append(rs.get(), u"C" + automation::from_utf8(std::to_string(j)),
                             j % 3 == 2 ? adVariant : adVarChar),
                      S_OK);
        ASSERT_EQ(open(rs.get()), S_OK);
        std::vector<std::vector<std::string>> model;
        for (int i = 0; i < 200000; ++i) {
            // The first step has to add a row, as there is none to write to. After that about 3
            // steps in 100 try to add one, some 6000 over the run, which is more than the highest
            // limit of 3199, so the later steps are mainly puts into rows that exist.
            if (model.empty() || (below(100) < 3 && model.size() < rows)) {
                model.emplace_back(cols, "Null");
                if (below(2)) {
                    ASSERT_EQ(add_new(rs.get()), S_OK);
                } else {
                    const std::size_t j = below(cols);
                    ASSERT_EQ(rs->AddNew(Variant::from_i4(static_cast<LONG>(j)).get(),
                                         text(u"first").get()),
                              S_OK);
                    model.back()[j] = "Text:first";
                }
                continue;
            }
            // The last row is the default target. When an earlier row is drawn, it is reached by
            // stepping from the first one, as these tests have no call that goes straight to a row
            // number.
            std::size_t r = model.size() - 1;
            if (below(seed % 2 ? 2 : 20) == 0) r = below(model.size());
            if (r == model.size() - 1) {
                ASSERT_EQ(rs->MoveLast(), S_OK);
            } else {
                ASSERT_EQ(rs->MoveFirst(), S_OK);
                for (std::size_t k = 0; k < r; ++k) ASSERT_EQ(rs->MoveNext(), S_OK);
            }
            // Half of the puts go to any column and half to the first eight, so a row gets a
            // crowded start and scattered values behind it. The limit of cols - 1 is needed
            // because there can be as few as 5 columns.
            const std::size_t j = below(2) ? below(cols) : std::min(cols - 1, below(8));
            const std::size_t kind = below(10);
            Variant v;
            if (j % 3 == 2 && kind == 0) {
                v = Variant::null();
            } else if (j % 3 == 2 && kind == 1) {
                v = Variant::from_i4(static_cast<LONG>(below(1000)));
            } else if (j % 3 == 2 && kind == 2) {
                v = Variant();
            } else {
                // Three texts in four stay below 24 characters, around the size where a value
                // still fits in its cell, and the rest run up to 399. One U+0416 makes the whole
                // text need two bytes per character, whereas U+00E9 still fits in one. An empty
                // text skips both changes, since there is no position to draw.
                const std::size_t len = below(4) == 0 ? below(400) : below(24);
                std::u16string t(len, static_cast<char16_t>(u'a' + below(26)));
                if (len && below(5) == 0) t[below(len)] = u'\u0416';
                if (len && below(7) == 0) t[below(len)] = u'\u00E9';
                v = text(t);
            }
            ASSERT_EQ(put_value(rs.get(), Variant::from_i4(static_cast<LONG>(j)), v), S_OK);
            model[r][j] = show(v.get());
        }
        // The comparison starts only after all 200,000 steps, so a put that damaged another row
        // shows up here even if the damage came early.
        ASSERT_EQ(rs->MoveFirst(), S_OK);
        const Reader reader = Reader::of(rs.get());
        ASSERT_TRUE(reader);
        for (std::size_t r = 0; r < model.size(); ++r, rs->MoveNext()) {
            for (std::size_t j = 0; j < cols; ++j) {
                const std::string& want = model[r][j];
                ASSERT_EQ(value_at(rs.get(), Variant::from_i4(static_cast<LONG>(j))), want)
                    << "row " << r << " column " << j;
                std::u16string seen;
                const bool is_text = read_text(reader, j, seen);
                ASSERT_EQ(is_text ? "Text:" + automation::to_utf8(seen) : want, want)
                    << "row " << r << " column " << j;
                ASSERT_EQ(is_text, want.rfind("Text:", 0) == 0) << "row " << r << " column " << j;
            }
        }
    }
}

TEST(RecordsetValues, AnAdVariantColumnRefusesObjects) {
    // An adVariant column stores numbers, text, Null and Empty without converting them, so it has
    // no type of its own that would rule an object out. The refusal needs a check of its own, and
    // it is reported as a type mismatch like a failed conversion.
    ComPtr<_Recordset> rs = make_recordset();
    ASSERT_EQ(append(rs.get(), u"V", adVariant, 0, adFldIsNullable), S_OK);
    ASSERT_EQ(open(rs.get()), S_OK);
    ASSERT_EQ(add_new(rs.get()), S_OK);
    // Storing the recordset in itself would keep it alive for ever.
    clear_error_info();
    expect_error(put_value(rs.get(), text(u"V"), Variant::from_dispatch(rs.get())), 3421);
}

// ---- Bulk fill ---------------------------------------------------------------------

// The loader gives what AddNew and Value puts of text give: rows in order, the
// last text of a column wins, columns not put read Null, the empty text stays
// empty; a non-text column converts the text as Value put would.
TEST(RecordsetLoader, FillsRowsAsAddNewAndValuePutsWould) {
    ComPtr<_Recordset> rs = make_recordset();
    ASSERT_EQ(append(rs.get(), u"A", adVarChar), S_OK);
    ASSERT_EQ(append(rs.get(), u"b", adVarChar), S_OK);
    ASSERT_EQ(append(rs.get(), u"N", adInteger, 4, adFldIsNullable), S_OK);
    // The loader can be made and can look up columns while the recordset is closed; adding a row
    // needs it open. It reports failures by throwing automation::Error instead of returning an
    // HRESULT. Unlike Item, it finds "b" and not "B", so a caller has to pass names exactly as
    // they were appended.
    Loader loader = Loader::of(rs.get());
    ASSERT_TRUE(loader);
    EXPECT_EQ(loader.column(u"b"), 1u);
    EXPECT_EQ(loader.column(u"B"), Loader::npos) << "the loader looks names up exactly";
    EXPECT_THROW(loader.add_row(), automation::Error) << "closed";
    ASSERT_EQ(open(rs.get()), S_OK);
    EXPECT_THROW(loader.set_text(0, u"x"), automation::Error) << "no current row";
    loader.reserve(3, 4);
    // The first row gets column 1 twice, with column 0 in between, so the later text has to
    // replace the earlier one out of column order. The second row gets nothing. In the third, the
    // text "42" becomes an integer, and the failed "forty-two" must leave that integer in place.
    loader.add_row();
    loader.set_text(1, u"first");
    loader.set_text(0, u"");
    loader.set_text(1, u"second, longer than the first");
    loader.add_row();
    loader.add_row();
    loader.set_text(2, u"42");
    EXPECT_THROW(loader.set_text(2, u"forty-two"), automation::Error);
    // The last row added is current, as AddNew leaves it.
    EXPECT_FALSE(eof(rs.get()));
    EXPECT_FALSE(bof(rs.get()));
    EXPECT_EQ(value_at(rs.get(), Variant::from_i4(2)), "I4:42");
    const std::vector<std::vector<std::string>> expected{
        {"Text:", "Text:second, longer than the first", "Null"},
        {"Null", "Null", "Null"},
        {"Null", "Null", "I4:42"}};
    EXPECT_EQ(record_count(rs.get()), 3);
    ASSERT_EQ(rs->MoveFirst(), S_OK);
    for (const auto& row : expected) {
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(value_at(rs.get(), Variant::from_i4(j)), row[static_cast<std::size_t>(j)]);
        ASSERT_EQ(rs->MoveNext(), S_OK);
    }
    EXPECT_TRUE(eof(rs.get()));
    EXPECT_FALSE(Loader::of(nullptr));
}

// A column appended while open (a streamed reply meets its columns as it goes):
// the rows before it read Null in it, the rows after it take values, its
// definition is what Fields.Append would give, and a second column of the
// same name is refused as Fields.Append refuses it.
TEST(RecordsetLoader, AppendsColumnsWhileOpen) {
    // The recordset is opened with no columns, and the first row is added before the first column
    // exists. Fields.Append would refuse a new column in this state, so append_column is the way
    // in. It returns the position of the new column, which set_text then takes.
    ComPtr<_Recordset> rs = make_recordset();
    ASSERT_EQ(open(rs.get()), S_OK);
    Loader loader = Loader::of(rs.get());
    ASSERT_TRUE(loader);
    loader.add_row();
    EXPECT_EQ(loader.append_column(u"A", adVarChar, 300, adFldIsNullable), 0u);
    loader.set_text(0, u"a1");
    loader.add_row();
    // The first row already exists when B arrives, so it must read Null there without being
    // written to. The second row is current, and it takes its values in B and A in either order.
    EXPECT_EQ(loader.append_column(u"B", adVarChar, 300, adFldIsNullable), 1u);
    loader.set_text(1, u"b2");
    loader.set_text(0, u"a2");
    // A try block is used instead of EXPECT_THROW because the code inside the exception matters:
    // it has to be the one for a name that is already in the collection. Without the ADD_FAILURE,
    // a call that threw nothing would pass unnoticed.
    try {
        loader.append_column(u"A", adVarChar, 300, adFldIsNullable);
        ADD_FAILURE() << "a duplicate column was appended";
    } catch (const automation::Error& e) {
        EXPECT_EQ(e.hr(), recordset::errors::already_in_collection(u"A").hr());
    }
    ComPtr<Fields> fields;
    ASSERT_EQ(rs->get_Fields(fields.put()), S_OK);
    LONG count = 0;
    ASSERT_EQ(fields->get_Count(&count), S_OK);
    EXPECT_EQ(count, 2);
    // The column is looked up through the ordinary interface, which shows that a column added by
    // the loader is visible to other users of the recordset with its type, size and attributes.
    ComPtr<Field> b;
    Variant index = Variant::from(u"B");
    ASSERT_EQ(fields->get_Item(index.get(), b.put()), S_OK);
    LONG type = 0, size = 0, attributes = 0;
    ASSERT_EQ(b->get_Type(&type), S_OK);
    ASSERT_EQ(b->get_DefinedSize(&size), S_OK);
    ASSERT_EQ(b->get_Attributes(&attributes), S_OK);
    EXPECT_EQ(type, adVarChar);
    EXPECT_EQ(size, 300);
    EXPECT_EQ(attributes, adFldIsNullable);
    const std::vector<std::vector<std::string>> expected{{"Text:a1", "Null"},
                                                         {"Text:a2", "Text:b2"}};
    ASSERT_EQ(rs->MoveFirst(), S_OK);
    for (const auto& row : expected) {
        for (int j = 0; j < 2; ++j)
            EXPECT_EQ(value_at(rs.get(), Variant::from_i4(j)), row[static_cast<std::size_t>(j)]);
        ASSERT_EQ(rs->MoveNext(), S_OK);
    }
}

// ---- Direct reads ----------------------------------------------------------------------

// The reader answers only for a text on the current row of an open recordset of
// this service; everything else is left to Field.Value (false), whatever the state.
TEST(RecordsetReader, SeesTheCurrentRowsTextsAndLeavesEverythingElseToValue) {
    ComPtr<_Recordset> rs = make_recordset();
    ASSERT_EQ(append(rs.get(), u"T", adVarChar), S_OK);
    ASSERT_EQ(append(rs.get(), u"V", adVariant, 0), S_OK);
    ASSERT_EQ(append(rs.get(), u"N", adInteger, 4), S_OK);
    // The reader is made before the recordset is opened and is used through each state that
    // follows, up to the second close. It has to check the state at each call, because it holds no
    // row of its own.
    const Reader reader = Reader::of(rs.get());
    ASSERT_TRUE(reader);
    // The word "untouched" in the result for a missing text proves that the reader left the output
    // alone, and not merely that it returned false.
    auto read = [&](std::size_t column) {
        std::u16string seen = u"untouched";
        return read_text(reader, column, seen) ? "Text:" + automation::to_utf8(seen)
                                               : "none (" + automation::to_utf8(seen) + ")";
    };
    const std::string none = "none (untouched)";
    EXPECT_EQ(read(0), none) << "closed";
    ASSERT_EQ(open(rs.get()), S_OK);
    EXPECT_EQ(read(0), none) << "open without rows";
    ASSERT_EQ(add_new(rs.get()), S_OK);
    ASSERT_EQ(put_value(rs.get(), Variant::from_i4(0), text(u"a & b \U0001F600")), S_OK);
    ASSERT_EQ(put_value(rs.get(), Variant::from_i4(1), Variant::from_i4(7)), S_OK);
    ASSERT_EQ(put_value(rs.get(), Variant::from_i4(2), text(u"42")), S_OK);
    ASSERT_EQ(add_new(rs.get()), S_OK);
    ASSERT_EQ(put_value(rs.get(), Variant::from_i4(1), text(u"")), S_OK);
    ASSERT_EQ(put_value(rs.get(), Variant::from_i4(0), Variant::null()), S_OK);
    ASSERT_EQ(rs->MoveFirst(), S_OK);
    // Answers are expected only where the stored value is a text. Column 2 was given the text
    // "42", but as an integer column it holds a number, so the reader leaves it to Value. The two
    // last entries are beyond the three columns, one of them too large for 32 bits.
    const struct {
        std::size_t column;
        std::string first_row, second_row;
    } cases[] = {
        {0, "Text:a & b \xF0\x9F\x98\x80", none},  // text, then Null
        {1, none, "Text:"},                        // a number, then the empty text
        {2, none, none},                           // an integer column converts its text
        {3, none, none},                           // no such column
        {std::size_t{1} << 40, none, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        EXPECT_EQ(read(c.column), c.first_row);
    }
    ASSERT_EQ(rs->MoveNext(), S_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        EXPECT_EQ(read(c.column), c.second_row);
    }
    // A text replaced in place, and one that needs new room, read as they are now.
    ASSERT_EQ(put_value(rs.get(), Variant::from_i4(1), text(u"longer than before")), S_OK);
    EXPECT_EQ(read(1), "Text:longer than before");
    ASSERT_EQ(rs->MovePrevious(), S_OK);
    ASSERT_EQ(put_value(rs.get(), Variant::from_i4(0), text(u"ab")), S_OK);
    EXPECT_EQ(read(0), "Text:ab");
    ASSERT_EQ(rs->MovePrevious(), S_OK);
    EXPECT_EQ(read(0), none) << "BOF";
    ASSERT_EQ(rs->MoveLast(), S_OK);
    ASSERT_EQ(rs->MoveNext(), S_OK);
    EXPECT_EQ(read(1), none) << "EOF";
    ASSERT_EQ(rs->Close(), S_OK);
    EXPECT_EQ(read(0), none) << "closed again";

    EXPECT_FALSE(Reader::of(nullptr));
    Reader::Text seen;
    EXPECT_FALSE(Reader::of(nullptr).text(0, seen));
}

// The private interface is one more face of the recordset object: the same
// reference count, and the object's own interfaces from it.
TEST(RecordsetReader, ItsInterfaceSharesTheRecordsetsIdentityAndCount) {
    ComPtr<_Recordset> rs = open_with({u"A"});
    // The query goes from the recordset to the private interface and back. COM requires that a
    // query for IUnknown gives the same pointer from whichever interface it starts, and that is
    // how two pointers are known to be one object.
    ComPtr<RowText> row = rs.query<RowText>(IID_RowText);
    ASSERT_TRUE(row);
    ComPtr<_Recordset> back = row.query<_Recordset>(IID__Recordset);
    EXPECT_EQ(back.get(), rs.get());
    ComPtr<IUnknown> a = rs.query<IUnknown>(IID_IUnknown), b = row.query<IUnknown>(IID_IUnknown);
    EXPECT_EQ(a.get(), b.get());
    back.reset();
    a.reset();
    b.reset();
    // rs and row hold the only references left: one AddRef/Release pair on
    // either moves the same count.
    EXPECT_EQ(row->AddRef(), 3u);
    EXPECT_EQ(rs->Release(), 2u);
    ComPtr<Fields> fields = fields_of(rs.get());
    EXPECT_FALSE(fields.query<RowText>(IID_RowText)) << "only the recordset answers it";
}

// ---- Lifetime ------------------------------------------------------------------------

TEST(RecordsetLifetime, AFieldOutlivesEveryOtherReferenceAndReadsTheCurrentRow) {
    ComPtr<Field> f;
    ComPtr<_Recordset> rs = open_with({u"A"});
    for (auto v : {u"first", u"second"}) {
        // After the loop the second row is current. The field is taken on the first row and then
        // read after a move, which shows that it looks up the row at each read and does not keep
        // the one it was taken on.
        ASSERT_EQ(add_new(rs.get()), S_OK);
        ASSERT_EQ(put_value(rs.get(), text(u"A"), text(v)), S_OK);
    }
    ASSERT_EQ(rs->MoveFirst(), S_OK);
    ASSERT_EQ(item(rs.get(), text(u"A"), f), S_OK);
    Variant v;
    ASSERT_EQ(f->get_Value(v.put()), S_OK);
    EXPECT_EQ(show(v.get()), "Text:first");
    ASSERT_EQ(rs->MoveNext(), S_OK);
    ASSERT_EQ(f->get_Value(v.put()), S_OK);
    EXPECT_EQ(show(v.get()), "Text:second") << "the field reads the row current at the call";

    // From here the Field holds the only reference the test still has to the object. Reading and
    // writing must go on working, so the Field has to keep the recordset alive with its rows and
    // its position.
    rs.reset();  // the host's last reference to the recordset itself
    ASSERT_EQ(f->get_Value(v.put()), S_OK);
    EXPECT_EQ(show(v.get()), "Text:second");
    ASSERT_EQ(f->put_Value(text(u"changed").get()), S_OK);
    ASSERT_EQ(f->get_Value(v.put()), S_OK);
    EXPECT_EQ(show(v.get()), "Text:changed");
    f.reset();  // frees the recordset; the leak checker sees anything left behind
}

TEST(RecordsetLifetime, FieldsAndFieldHoldOneReferenceEachAndGiveItBack) {
    ComPtr<_Recordset> rs = open_with({u"A"});
    // AddRef followed by Release leaves the count unchanged, and Release returns the count that
    // remains. This reads the counter without disturbing it.
    auto refs = [&] {
        rs->AddRef();
        return rs->Release();
    };
    EXPECT_EQ(refs(), 1u);
    {
        // Each of the two objects adds one to the recordset's own count, so it goes from 1 to 2
        // and then to 3. When the block ends both are released, and the count of 1 afterwards
        // shows that neither kept its reference.
        ComPtr<Fields> fields = fields_of(rs.get());
        EXPECT_EQ(refs(), 2u);
        ComPtr<Field> f;
        ASSERT_EQ(fields->get_Item(Variant::from_i2(0).get(), f.put()), S_OK);
        EXPECT_EQ(refs(), 3u);
        ComPtr<Field> failed;
        EXPECT_NE(fields->get_Item(Variant::from_i2(5).get(), failed.put()), S_OK);
        EXPECT_EQ(refs(), 3u) << "a failed Item keeps no reference";
    }
    EXPECT_EQ(refs(), 1u);
}

TEST(RecordsetLifetime, QueryInterfaceGivesEachObjectItsOwnInterfaces) {
    ComPtr<_Recordset> rs = open_with({u"A"});
    ComPtr<Fields> fields = fields_of(rs.get());
    ComPtr<Field> f;
    ASSERT_EQ(item(rs.get(), Variant::from_i2(0), f), S_OK);
    // Each object answers only for its own interface and the bases of it, although all three
    // belong to one recordset. Asking the recordset for Fields has to fail, so a caller goes
    // through get_Fields.
    const struct {
        const char* name;
        IUnknown* object;
        const IID* iid;
        bool supported;
    } cases[] = {
        {"recordset IUnknown", rs.get(), &IID_IUnknown, true},
        {"recordset IDispatch", rs.get(), &IID_IDispatch, true},
        {"recordset _Recordset", rs.get(), &IID__Recordset, true},
        {"recordset Fields", rs.get(), &IID_Fields, false},
        {"fields Fields", fields.get(), &IID_Fields, true},
        {"fields Field", fields.get(), &IID_Field, false},
        {"field Field", f.get(), &IID_Field, true},
        {"field IDispatch", f.get(), &IID_IDispatch, true},
        {"field _Recordset", f.get(), &IID__Recordset, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The marker is not null, so the failing cases can show that the out-parameter was
        // cleared. In the other cases QueryInterface has added a reference, which is given back
        // once the pointer has been compared.
        void* p = reinterpret_cast<void*>(0x1);
        const HRESULT hr = c.object->QueryInterface(*c.iid, &p);
        if (c.supported) {
            ASSERT_EQ(hr, S_OK);
            EXPECT_EQ(p, static_cast<void*>(c.object));
            static_cast<IUnknown*>(p)->Release();
        } else {
            EXPECT_EQ(hr, E_NOINTERFACE);
            EXPECT_EQ(p, nullptr);
        }
    }
}

TEST(RecordsetLifetime, EachObjectSupportsErrorInfoForItsOwnInterfaceOnOneCount) {
    ComPtr<_Recordset> rs = open_with({u"A"});
    ComPtr<Fields> fields = fields_of(rs.get());
    ComPtr<Field> f;
    ASSERT_EQ(item(rs.get(), Variant::from_i2(0), f), S_OK);
    // The count is read from the object in the table and not from the recordset, since what
    // matters is that ISupportErrorInfo on an object raises that object's own count.
    auto refs = [](IUnknown* object) {
        object->AddRef();
        return object->Release();
    };
    const struct {
        const char* name;
        IUnknown* object;
        const IID* own;
        const IID* other;
    } cases[] = {
        {"recordset", rs.get(), &IID__Recordset, &IID_Fields},
        {"fields", fields.get(), &IID_Fields, &IID_Field},
        {"field", f.get(), &IID_Field, &IID__Recordset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ULONG before = refs(c.object);
        ComPtr<ISupportErrorInfo> support;
        ASSERT_EQ(c.object->QueryInterface(IID_ISupportErrorInfo, support.put_void()), S_OK);
        ASSERT_TRUE(support);
        EXPECT_EQ(refs(c.object), before + 1) << "the interfaces share one count";
        // S_OK promises that a failed call on the interface leaves an error object, so a client
        // knows whether it may trust the thread's error. The promise covers the object's own
        // interface and IDispatch. For an interface of another object, and for plain IUnknown, the
        // answer is S_FALSE.
        EXPECT_EQ(support->InterfaceSupportsErrorInfo(*c.own), S_OK);
        EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_OK);
        EXPECT_EQ(support->InterfaceSupportsErrorInfo(*c.other), S_FALSE);
        EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IUnknown), S_FALSE);
        ComPtr<IUnknown> back = support.query<IUnknown>(IID_IUnknown);
        EXPECT_EQ(back.get(), c.object) << "IUnknown from either interface is the same object";
        back.reset();
        support.reset();
        EXPECT_EQ(refs(c.object), before);
    }
}

// ---- IDispatch by name ---------------------------------------------------------------

DISPID id_of(IDispatch* d, std::u16string_view name) {
    // GetIDsOfNames takes pointers to writable characters, so the name is copied first. The number
    // 12345 belongs to no member used here, and it would show if a call succeeded without filling
    // in the id.
    std::u16string n(name);
    LPOLESTR names[] = {n.data()};
    DISPID id = 12345;
    EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK)
        << automation::to_utf8(name);
    return id;
}

// Calls member `name` with `args` in declaration order; a put passes its value as
// the named DISPID_PROPERTYPUT argument.
HRESULT call(IDispatch* d, std::u16string_view name, WORD flags, std::vector<Variant> args,
             VARIANT* result = nullptr, EXCEPINFO* excep = nullptr) {
    // DISPPARAMS carries its arguments last first, so the list is turned round. The entries are
    // plain copies of the VARIANT structures, while `args` still owns the strings in them and
    // lives until Invoke has returned.
    std::vector<VARIANT> reversed;
    for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(it->get());
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS dp{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    // Automation expects the new value of a property to be a named argument with this special id,
    // and a put without it is not well formed. With the order reversed, the value is the first
    // entry, which is where named arguments stand. `put` is a local of this function because the
    // structure only points to it.
    if (flags == DISPATCH_PROPERTYPUT) {
        dp.rgdispidNamedArgs = &put;
        dp.cNamedArgs = 1;
    }
    UINT arg_err = 0;
    return d->Invoke(id_of(d, name), IID_NULL, LOCALE_USER_DEFAULT, flags, &dp, result, excep,
                     &arg_err);
}

ComPtr<IDispatch> object_in(const Variant& v) {
    // For any other type the result is an empty pointer, on which the callers stop with
    // ASSERT_TRUE. The path test overwrites the variant with later results while it goes on using
    // the pointer, so the two must not depend on each other.
    EXPECT_EQ(v.vt(), VT_DISPATCH);
    return v.vt() == VT_DISPATCH ? ComPtr<IDispatch>(v.get().pdispVal) : ComPtr<IDispatch>();
}

TEST(RecordsetDispatch, NamesOfAllThreeInterfaces) {
    ComPtr<_Recordset> rs = open_with({u"A"});
    ComPtr<Fields> fields = fields_of(rs.get());
    ComPtr<Field> f;
    ASSERT_EQ(item(rs.get(), Variant::from_i2(0), f), S_OK);
    // Names are found without regard to case, so "EOF" and "eof" give the same id. Each interface
    // numbers its own members. Id 0 marks the default member in Automation, the one a script
    // reaches without naming it: Fields on the recordset, Item on Fields and Value on a field.
    const struct {
        IDispatch* d;
        std::u16string_view name;
        DISPID id;
    } cases[] = {
        {rs.get(), u"EOF", 1},       {rs.get(), u"eof", 1},       {rs.get(), u"Fields", 0},
        {rs.get(), u"MoveNext", 6},  {rs.get(), u"MOVEFIRST", 5}, {rs.get(), u"AddNew", 9},
        {rs.get(), u"Open", 11},     {fields.get(), u"Item", 0},  {fields.get(), u"Append", 2},
        {fields.get(), u"Count", 1}, {f.get(), u"Value", 0},      {f.get(), u"Name", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(automation::to_utf8(c.name));
        EXPECT_EQ(id_of(c.d, c.name), c.id);
    }
    // The unknown name is looked up directly, because id_of expects success and would report a
    // failure of its own.
    std::u16string unknown = u"Nope";
    LPOLESTR names[] = {unknown.data()};
    DISPID id = 0;
    EXPECT_EQ(rs->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
}

TEST(RecordsetDispatch, TheDownloadAndUploadPathsByName) {
    ComPtr<_Recordset> rs = make_recordset();
    // One variant takes the results one after another. The fields and field pointers are taken out
    // of it before the next call overwrites it.
    Variant v;
    ASSERT_EQ(call(rs.get(), u"Fields", DISPATCH_PROPERTYGET, {}, v.put()), S_OK);
    ComPtr<IDispatch> fields = object_in(v);
    ASSERT_TRUE(fields);
    // Append has a fifth parameter, the value, which is left out here, and Open and AddNew are
    // called with no arguments. Invoke has to fill in the omitted ones just as missing() does in
    // the direct calls.
    ASSERT_EQ(call(fields.get(), u"Append", DISPATCH_METHOD,
                   {text(u"A"), Variant::from_i4(adVarChar), Variant::from_i4(300),
                    Variant::from_i4(adFldIsNullable)}),
              S_OK);
    ASSERT_EQ(call(rs.get(), u"Open", DISPATCH_METHOD, {}), S_OK);
    ASSERT_EQ(call(rs.get(), u"AddNew", DISPATCH_METHOD, {}), S_OK);
    // Fields.Item(0).Value = "x", then read back by the 16-bit index.
    ASSERT_EQ(call(fields.get(), u"Item", DISPATCH_PROPERTYGET | DISPATCH_METHOD,
                   {Variant::from_i2(0)}, v.put()),
              S_OK);
    // Item was called with the property and method flags together, the way script engines do when
    // they cannot tell an indexed property from a method. The call has to be accepted with both.
    ComPtr<IDispatch> field = object_in(v);
    ASSERT_TRUE(field);
    ASSERT_EQ(call(field.get(), u"Value", DISPATCH_PROPERTYPUT, {text(u"x")}), S_OK);
    ASSERT_EQ(call(rs.get(), u"MoveFirst", DISPATCH_METHOD, {}), S_OK);
    // A Boolean comes back as VT_BOOL, in which true is -1 and false is 0. The texts "Bool:0"
    // before the move and "Bool:-1" after it follow from that.
    ASSERT_EQ(call(rs.get(), u"EOF", DISPATCH_PROPERTYGET, {}, v.put()), S_OK);
    EXPECT_EQ(show(v.get()), "Bool:0");
    ASSERT_EQ(call(field.get(), u"Value", DISPATCH_PROPERTYGET, {}, v.put()), S_OK);
    EXPECT_EQ(show(v.get()), "Text:x");
    ASSERT_EQ(call(rs.get(), u"MoveNext", DISPATCH_METHOD, {}), S_OK);
    ASSERT_EQ(call(rs.get(), u"EOF", DISPATCH_PROPERTYGET, {}, v.put()), S_OK);
    EXPECT_EQ(show(v.get()), "Bool:-1");
    ASSERT_EQ(call(rs.get(), u"RecordCount", DISPATCH_PROPERTYGET, {}, v.put()), S_OK);
    EXPECT_EQ(show(v.get()), "I4:1");

    // The same object through the vtable sees what Invoke did.
    ASSERT_EQ(rs->MoveFirst(), S_OK);
    EXPECT_EQ(value_at(rs.get(), Variant::from_i2(0)), "Text:x");
}

TEST(RecordsetDispatch, AFailingMemberFillsExcepinfo) {
    ComPtr<_Recordset> rs = open_with({u"A"});
    ComPtr<Field> f;
    ASSERT_EQ(item(rs.get(), Variant::from_i2(0), f), S_OK);
    // The structure is set to zero before the call, so that the strings adopted below are null
    // wherever Invoke does not fill them in.
    EXCEPINFO excep{};
    Variant v;
    ASSERT_EQ(call(f.get(), u"Value", DISPATCH_PROPERTYGET, {}, v.put(), &excep), DISP_E_EXCEPTION);
    // Invoke reports only that the member failed, and the real code stands in scode. The caller
    // owns the three strings in the structure, and adopt() takes them over so that they are freed
    // at the end of the test.
    Bstr description = Bstr::adopt(excep.bstrDescription);
    Bstr source = Bstr::adopt(excep.bstrSource);
    Bstr help = Bstr::adopt(excep.bstrHelpFile);
    EXPECT_EQ(hex(excep.scode), hex(automation::hresult_from_error_number(3021)));
    EXPECT_GT(description.size(), 0u);
    EXPECT_EQ(source.view(), u"Orlivex.Field");

    EXCEPINFO excep2{};
    ASSERT_EQ(call(fields_of(rs.get()).get(), u"Item", DISPATCH_PROPERTYGET, {text(u"nothing")},
                   v.put(), &excep2),
              DISP_E_EXCEPTION);
    // Filled by a second call and owned separately from the first three strings. The failing
    // member is on the Fields object this time, and the code is the one for an item not found.
    Bstr d2 = Bstr::adopt(excep2.bstrDescription), s2 = Bstr::adopt(excep2.bstrSource),
         h2 = Bstr::adopt(excep2.bstrHelpFile);
    EXPECT_EQ(hex(excep2.scode), hex(automation::hresult_from_error_number(3265)));
}

TEST(RecordsetDispatch, EachObjectDescribesItsOwnInterface) {
    ComPtr<_Recordset> rs = open_with({u"A"});
    ComPtr<Fields> fields = fields_of(rs.get());
    ComPtr<Field> f;
    ASSERT_EQ(item(rs.get(), Variant::from_i2(0), f), S_OK);
    // The counts agree with the members used in these tests. For a field they are Name, Type,
    // DefinedSize, Attributes and the get and the put of Value, which count separately and make 6.
    // Adding a member to an interface means changing its number here.
    const struct {
        const char* name;
        IDispatch* d;
        const IID* iid;
        WORD functions;
    } cases[] = {{"_Recordset", rs.get(), &IID__Recordset, 13},
                 {"Fields", fields.get(), &IID_Fields, 3},
                 {"Field", f.get(), &IID_Field, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(c.d->GetTypeInfo(0, 0, info.put()), S_OK);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        EXPECT_TRUE(attr->guid == *c.iid);
        EXPECT_EQ(attr->cFuncs, c.functions);
        // The attributes belong to the type info and have to be handed back to it. The checks
        // before this line use EXPECT, so a mismatch does not skip the release.
        info->ReleaseTypeAttr(attr);
    }
}

}  // namespace
