// The two downloads against a scripted HTTP server on loopback, and the
// reply-to-recordset conversion on its own.
#include "download/download.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "automation/error.h"
#include "automation/text.h"
#include "conversion_cases.h"
#include "test_http_server.h"

namespace {

namespace fs = std::filesystem;
using automation::Bstr;
using automation::ComPtr;
using automation::Variant;
using http::testing::Reply;
using http::testing::TestHttpServer;
using recordset::_Recordset;
using namespace download_testing;

// ---- Reading a recordset back -------------------------------------------------

struct Column {
    // Held as UTF-8 so that the names compare directly with the expected column list.
    std::string name;
    LONG type = 0;
    LONG defined_size = 0;
    // Compared as a whole value, so an attribute bit beyond the expected one fails the check too.
    LONG attributes = 0;
};

// Uses EXPECT rather than ASSERT throughout because gtest's fatal assertions return without a
// value and so compile only in void functions. A failed call is reported and the reading goes on.
std::vector<Column> read_columns(_Recordset* rs) {
    std::vector<Column> out;
    ComPtr<recordset::Fields> fields;
    EXPECT_EQ(rs->get_Fields(fields.put()), S_OK);
    // Starts at 0 so that a get_Count that fails without writing leaves the loop with nothing to
    // do.
    LONG count = 0;
    EXPECT_EQ(fields->get_Count(&count), S_OK);
    for (LONG i = 0; i < count; ++i) {
        ComPtr<recordset::Field> field;
        Variant index = Variant::from_i4(i);
        EXPECT_EQ(fields->get_Item(index.get(), field.put()), S_OK);
        Column c;
        Bstr name;
        EXPECT_EQ(field->get_Name(name.put()), S_OK);
        c.name = automation::to_utf8(name.view());
        EXPECT_EQ(field->get_Type(&c.type), S_OK);
        EXPECT_EQ(field->get_DefinedSize(&c.defined_size), S_OK);
        EXPECT_EQ(field->get_Attributes(&c.attributes), S_OK);
        out.push_back(c);
    }
    return out;
}

// The rows from the current one to the end; every value must be Null or text.
std::vector<Row> read_rows_from_current(_Recordset* rs) {
    // Reading moves the recordset's own cursor, so afterwards it stands at the end and a second
    // call would give no rows. The Fields object is fetched once; its values are read again for
    // each current record.
    std::vector<Row> rows;
    ComPtr<recordset::Fields> fields;
    EXPECT_EQ(rs->get_Fields(fields.put()), S_OK);
    LONG count = 0;
    EXPECT_EQ(fields->get_Count(&count), S_OK);
    for (;;) {
        // Preset to true so that a get_EOF that fails without writing ends the loop instead of
        // repeating it.
        VARIANT_BOOL eof = VARIANT_TRUE;
        EXPECT_EQ(rs->get_EOF(&eof), S_OK);
        if (eof != VARIANT_FALSE) break;
        Row row;
        for (LONG i = 0; i < count; ++i) {
            ComPtr<recordset::Field> field;
            Variant index = Variant::from_i4(i);
            EXPECT_EQ(fields->get_Item(index.get(), field.put()), S_OK);
            Variant v;
            EXPECT_EQ(field->get_Value(v.put()), S_OK);
            // Null becomes nullopt and stays distinct from an empty string, which the conversion
            // could also have stored.
            if (v.vt() == VT_NULL) {
                row.push_back(std::nullopt);
            } else {
                EXPECT_EQ(v.vt(), VT_BSTR) << "column " << i;
                // The placeholder keeps the later columns in their positions, so one value of a
                // wrong type does not shift the rest of the row in the failure output.
                row.push_back(v.vt() == VT_BSTR
                                  ? automation::to_utf8(automation::bstr_view(v.get().bstrVal))
                                  : "<not text>");
            }
        }
        rows.push_back(std::move(row));
        // The limit is far above the largest recordset read here (40001 rows). It stops after row
        // 100001, and the row comparison then reports the mismatch.
        if (rows.size() > 100000) break;  // a recordset that never reaches its end
        EXPECT_EQ(rs->MoveNext(), S_OK);
    }
    return rows;
}

// Checks everything the conversion promises of the recordset it returns: open,
// only reference the caller's, every column adVarChar(300) nullable, and the
// current record the first (reading from it to the end gives every row).
void expect_recordset(_Recordset* rs, const Table& expected) {
    // A fatal failure leaves this helper but not the test that called it; the caller carries on
    // with its next statement.
    ASSERT_NE(rs, nullptr);
    // AddRef returns the new count, so 2 means exactly one reference existed before. The Release
    // that follows restores it, and the pair has to stay together or the object would leak.
    EXPECT_EQ(rs->AddRef(), 2u) << "the caller must hold the only reference";
    EXPECT_EQ(rs->Release(), 1u);

    // Preset to a value the comparison rejects, so a call that reports S_OK without writing its
    // result is still noticed. The record count below is preset for the same reason.
    LONG state = -1;
    EXPECT_EQ(rs->get_State(&state), S_OK);
    EXPECT_EQ(state, recordset::adStateOpen);
    LONG record_count = -1;
    EXPECT_EQ(rs->get_RecordCount(&record_count), S_OK);
    EXPECT_EQ(record_count, static_cast<LONG>(expected.rows.size()));

    // Collected in field order, so the comparison checks the order of the columns as well as their
    // names.
    std::vector<std::string> names;
    for (const Column& c : read_columns(rs)) {
        names.push_back(c.name);
        EXPECT_EQ(c.type, recordset::adVarChar) << c.name;
        EXPECT_EQ(c.defined_size, 300) << c.name;
        EXPECT_EQ(c.attributes, recordset::adFldIsNullable) << c.name;
    }
    EXPECT_EQ(names, expected.columns);

    // Skipped for an expected empty table, since a recordset without records has no first record
    // to stand on.
    if (!expected.rows.empty()) {
        VARIANT_BOOL bof = VARIANT_TRUE;
        EXPECT_EQ(rs->get_BOF(&bof), S_OK);
        EXPECT_EQ(bof, VARIANT_FALSE) << "not on the first record";
    }
    // Has to come last: it moves the cursor off the first record, which the BOF check above
    // depends on.
    EXPECT_EQ(read_rows_from_current(rs), expected.rows);
}

// A parse failure is reported but not fatal. The document is returned all the same, and the
// calling test goes on with whatever it holds.
std::unique_ptr<xml::Document> parse(const std::string& text) {
    auto doc = std::make_unique<xml::Document>();
    EXPECT_TRUE(doc->load_xml_utf8(text)) << text;
    return doc;
}

// Read in binary so that the \r\n line ends compare byte for byte. A missing file reads as an
// empty string, so a caller that expects an empty file must check separately that it exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- The conversion, as a table of replies (conversion_cases.h) --------------

TEST(Conversion, RepliesToRecordsets) {
    for (const ConversionCase& c : kConversionCases) {
        SCOPED_TRACE(c.name);
        auto doc = parse(c.reply);
        ComPtr<_Recordset> rs = download::to_recordset(*doc);
        expect_recordset(rs.get(), c.expected);
    }
}

// More records than a 16-bit counter reaches, and one record with more fields.
TEST(Conversion, CountsBeyondSixteenBits) {
    // 40000 lies past 32767, the highest signed 16-bit value. The first 40000 records hold one A
    // each; the last record holds 40000 elements that are all named B, so the whole reply still
    // makes just two columns.
    std::string reply = "<R>";
    for (int i = 0; i < 40000; ++i) reply += "<O><A>" + std::to_string(i) + "</A></O>";
    reply += "<O>";
    for (int j = 0; j < 40000; ++j) reply += "<B>" + std::to_string(j) + "</B>";
    reply += "</O></R>";
    auto doc = parse(reply);
    ComPtr<_Recordset> rs = download::to_recordset(*doc);
    LONG count = 0;
    ASSERT_EQ(rs->get_RecordCount(&count), S_OK);
    EXPECT_EQ(count, 40001);
    std::vector<Row> rows = read_rows_from_current(rs.get());
    // Fatal, because the fixed indexes below would run past the end of a shorter result.
    ASSERT_EQ(rows.size(), 40001u);
    // B first appears in the very last record, yet the first row already has a Null for it: the
    // columns are gathered from all records.
    EXPECT_EQ(rows[0], (Row{"0", std::nullopt}));
    EXPECT_EQ(rows[39999], (Row{"39999", std::nullopt}));
    // Within one record a repeated name fills the same column and the last one wins, here 39999
    // out of 0 to 39999.
    EXPECT_EQ(rows[40000], (Row{std::nullopt, "39999"}));
}

// An empty document has no element whose children could be records, and that is an error rather
// than an empty recordset.
TEST(Conversion, DocumentWithoutElementIsAnError) {
    xml::Document empty;
    EXPECT_THROW(download::to_recordset(empty), automation::Error);
}

// ---- A recordset that fails its Nth call ---------------------------------------
//
// Wraps the real recordset, its Fields and its Fields' Field objects, counting
// every call the conversion makes (creation included) and failing the chosen one.

constexpr HRESULT kInjected = automation::hresult_from_error_number(3001);

// One Script is shared by reference among the factory and every wrapper it leads to, so the calls
// on the recordset, its Fields and its Field objects are numbered in a single sequence. It must
// outlive all of them, since each wrapper's destructor still writes to it.
struct Script {
    int fail_at = 0;  // 1-based; 0: never
    int calls = 0;
    // Raised by the Wrapper constructor and lowered by its destructor; back at 0, every wrapper
    // has been released.
    std::atomic<int> live{0};  // wrapper objects alive
    // Counts first and compares afterwards, so the first call is number 1 and a fail_at of 0
    // matches none. Just the one call fails; calls after it would go through, which lets a test
    // notice a conversion that ignored the failure.
    bool next() { return ++calls == fail_at; }
};

// Common base of the three failing objects. Identity and reference counting belong to the wrapper
// itself, the IDispatch methods go straight to the real object uncounted, and the derived classes
// decide which methods of their interface pass through counted().
template <class I>
class Wrapper : public I {
  public:
    // The callers pass a pointer whose own ComPtr ends with their scope, so inner_ has to keep a
    // reference for itself.
    Wrapper(Script& script, I* inner) : script_(script), inner_(inner) { ++script_.live; }
    // Virtual because Release deletes through the base type and the derived object has to be
    // destroyed whole.
    virtual ~Wrapper() { --script_.live; }

    // Answers for the wrapper alone and does not ask the real object. Forwarding an unknown
    // interface would hand out the object behind the wrapper, and calls on it would escape the
    // counting.
    HRESULT QueryInterface(REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == own_iid()) {
            *ppv = static_cast<I*>(this);
            // The pointer handed out carries a reference that the caller must release.
            this->AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // The new count is kept in a local because refs_ no longer exists once the object has
        // deleted itself.
        const ULONG r = --refs_;
        if (r == 0) delete this;
        return r;
    }
    HRESULT GetTypeInfoCount(UINT* n) override { return inner_->GetTypeInfoCount(n); }
    HRESULT GetTypeInfo(UINT i, LCID l, ITypeInfo** t) override {
        return inner_->GetTypeInfo(i, l, t);
    }
    HRESULT GetIDsOfNames(REFIID r, LPOLESTR* n, UINT c, LCID l, DISPID* d) override {
        return inner_->GetIDsOfNames(r, n, c, l, d);
    }
    HRESULT Invoke(DISPID d, REFIID r, LCID l, WORD f, DISPPARAMS* p, VARIANT* v, EXCEPINFO* e,
                   UINT* a) override {
        return inner_->Invoke(d, r, l, f, p, v, e, a);
    }

  protected:
    // Has no general definition; each wrapped interface supplies a specialization below. Wrapping
    // a further interface needs one too, or the link fails.
    static const IID& own_iid();
    // Runs `call` unless this is the call to fail.
    template <class F>
    HRESULT counted(F&& call) {
        // The injected failure replaces the call: the real object is not touched and output
        // parameters stay as the caller left them.
        return script_.next() ? kInjected : call();
    }
    Script& script_;
    ComPtr<I> inner_ = nullptr;

  private:
    // Starts at 1 for whoever created the object; the methods below pass that first reference out
    // through their output pointer without a further AddRef.
    std::atomic<ULONG> refs_{1};
};

// Explicit specializations have to be declared before anything instantiates the general member, so
// the three stand ahead of the classes that derive from Wrapper.
template <>
const IID& Wrapper<recordset::Field>::own_iid() {
    return recordset::IID_Field;
}
template <>
const IID& Wrapper<recordset::Fields>::own_iid() {
    return recordset::IID_Fields;
}
template <>
const IID& Wrapper<_Recordset>::own_iid() {
    return recordset::IID__Recordset;
}

// Storing a value is the one counted call here. The getters pass through uncounted because they
// serve the test's read-back.
class FailingField : public Wrapper<recordset::Field> {
  public:
    FailingField(Script& s, recordset::Field* f) : Wrapper(s, f) {}
    HRESULT get_Name(BSTR* n) override { return inner_->get_Name(n); }
    HRESULT get_Type(LONG* t) override { return inner_->get_Type(t); }
    HRESULT get_DefinedSize(LONG* s) override { return inner_->get_DefinedSize(s); }
    HRESULT get_Attributes(LONG* a) override { return inner_->get_Attributes(a); }
    HRESULT get_Value(VARIANT* v) override { return inner_->get_Value(v); }
    HRESULT put_Value(VARIANT v) override {
        return counted([&] { return inner_->put_Value(v); });
    }
};

class FailingFields : public Wrapper<recordset::Fields> {
  public:
    FailingFields(Script& s, recordset::Fields* f) : Wrapper(s, f) {}
    HRESULT get_Count(LONG* c) override { return inner_->get_Count(c); }
    // Each successful lookup makes a new wrapper, so every Field object the conversion obtains
    // adds to the live count until it is released. When the real lookup fails, *out is left alone
    // and the real error is returned.
    HRESULT get_Item(VARIANT index, recordset::Field** out) override {
        return counted([&] {
            ComPtr<recordset::Field> real;
            const HRESULT hr = inner_->get_Item(index, real.put());
            if (SUCCEEDED(hr)) *out = new FailingField(script_, real.get());
            return hr;
        });
    }
    HRESULT Append(BSTR n, LONG t, LONG s, LONG a, VARIANT v) override {
        return counted([&] { return inner_->Append(n, t, s, a, v); });
    }
};

// Fields, MoveFirst, AddNew and Open are counted; the state, position and count getters, the other
// moves and Close are not. A conversion that began to use one of the uncounted calls would not
// have its failure tested until that method goes through counted() too.
class FailingRecordset : public Wrapper<_Recordset> {
  public:
    FailingRecordset(Script& s, _Recordset* r) : Wrapper(s, r) {}
    HRESULT get_EOF(VARIANT_BOOL* e) override { return inner_->get_EOF(e); }
    HRESULT get_BOF(VARIANT_BOOL* b) override { return inner_->get_BOF(b); }
    // The Fields object is wrapped as well; otherwise Append and get_Item would reach the real one
    // and go uncounted.
    HRESULT get_Fields(recordset::Fields** out) override {
        return counted([&] {
            ComPtr<recordset::Fields> real;
            const HRESULT hr = inner_->get_Fields(real.put());
            if (SUCCEEDED(hr)) *out = new FailingFields(script_, real.get());
            return hr;
        });
    }
    HRESULT get_RecordCount(LONG* c) override { return inner_->get_RecordCount(c); }
    HRESULT get_State(LONG* s) override { return inner_->get_State(s); }
    HRESULT MoveFirst() override {
        return counted([&] { return inner_->MoveFirst(); });
    }
    HRESULT MoveNext() override { return inner_->MoveNext(); }
    HRESULT MovePrevious() override { return inner_->MovePrevious(); }
    HRESULT MoveLast() override { return inner_->MoveLast(); }
    HRESULT AddNew(VARIANT f, VARIANT v) override {
        return counted([&] { return inner_->AddNew(f, v); });
    }
    // Reports the unexpected call but still carries it out, so the rest of the test shows its
    // effect.
    HRESULT Update(VARIANT f, VARIANT v) override {
        ADD_FAILURE() << "the conversion never calls Update";
        return inner_->Update(f, v);
    }
    HRESULT Open(VARIANT s, VARIANT c, LONG t, LONG l, LONG o) override {
        return counted([&] { return inner_->Open(s, c, t, l, o); });
    }
    HRESULT Close() override { return inner_->Close(); }
};

// The returned function refers to the script rather than copying it, so the script must live as
// long as the factory and everything it makes. Creation itself takes a number, which makes it call
// 1 of each conversion.
download::RecordsetFactory failing_factory(Script& script) {
    return [&script](_Recordset** out) -> HRESULT {
        if (script.next()) return kInjected;
        ComPtr<_Recordset> real;
        const HRESULT hr = recordset::create_recordset(real.put());
        // The wrapper is made from a recordset that exists; a real creation error is returned with
        // *out untouched.
        if (SUCCEEDED(hr)) *out = new FailingRecordset(script, real.get());
        return hr;
    };
}

// Every call of the conversion, failed in turn, ends it with that error and
// leaves nothing alive; with no failure the wrapped recordset comes out whole.
TEST(Conversion, EachFailingRecordsetCallEndsTheConversionCleanly) {
    // Covers three shapes at once: a plain record, one that repeats B (3, then 5) around a new
    // column C, and one with no fields. The second therefore gives Null, 5, 4 and the third is all
    // Null.
    auto doc = parse("<R><O><A>1</A><B>2</B></O><O><B>3</B><C>4</C><B>5</B></O><O/></R>");
    const Table expected{{"A", "B", "C"},
                         {{"1", "2", std::nullopt},
                          {std::nullopt, "5", "4"},
                          {std::nullopt, std::nullopt, std::nullopt}}};
    int failures = 0;
    int calls_without_failure = -1;
    // Round n fails call n. A conversion of 20 counted calls would fail in rounds 1 to 20 and
    // succeed in round 21, where the loop ends.
    for (int n = 1;; ++n) {
        SCOPED_TRACE("failing call " + std::to_string(n));
        // A new script each round restarts the numbering. It is declared outside the try block so
        // that its live count can still be read after the exception has unwound the conversion.
        Script script;
        script.fail_at = n;
        try {
            ComPtr<_Recordset> rs = download::to_recordset(*doc, failing_factory(script));
            // Reaching this line with n or more calls means the injected error came back and the
            // conversion carried on regardless.
            EXPECT_LT(script.calls, n) << "the call to fail was made but its failure ignored";
            calls_without_failure = script.calls;
            // After a complete conversion calls stands at n - 1, so the get_Fields of the first
            // read would be call n and would fail without this reset.
            script.fail_at = 0;  // the reads below are the test's own
            expect_recordset(rs.get(), expected);
            // Releases the last reference first; the live count cannot reach 0 while rs still
            // holds the recordset.
            rs.reset();
            EXPECT_EQ(script.live.load(), 0);
            break;
        } catch (const automation::Error& e) {
            EXPECT_EQ(e.hr(), kInjected);
            // Equality shows that the conversion stopped at the failing call: even one more
            // counted call would make this n + 1.
            EXPECT_EQ(script.calls, n) << "calls went on after the failure";
            ++failures;
        }
        EXPECT_EQ(script.live.load(), 0) << "an object of the failed conversion is still alive";
        // Ends the loop should the conversion never come through without an error.
        ASSERT_LT(n, 100);
    }
    // Each counted call of the whole conversion was failed once.
    EXPECT_EQ(failures, calls_without_failure);
    // The minimum adds up as 1 + 1 + 3 + 1 + 3 + 5 = 14. The five values are two from the first
    // record and three from the second, its repeated B included. Lookups and moves come on top,
    // hence "at least".
    EXPECT_GE(failures, 14);  // at least create, Fields, 3 Append, Open, 3 AddNew, 5 Value
}

// A recordset of another factory is filled through its interfaces, not the
// recordset's bulk loader: every reply of the table comes out the same that way.
TEST(Conversion, RepliesToRecordsetsThroughTheInterfaces) {
    for (const ConversionCase& c : kConversionCases) {
        SCOPED_TRACE(c.name);
        auto doc = parse(c.reply);
        // Its fail_at stays 0, so the wrappers serve here to force the other way of filling and to
        // count live objects.
        Script script;  // fails no call
        ComPtr<_Recordset> rs = download::to_recordset(*doc, failing_factory(script));
        expect_recordset(rs.get(), c.expected);
        rs.reset();
        EXPECT_EQ(script.live.load(), 0);
    }
}

// ---- The downloads against the test server --------------------------------------

class DownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/download_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        temp_ = pattern;
        // Named but not created. Tests below rely on that: they check that a payments download
        // leaves it absent and which mode it gets when a save creates it.
        drive_ = temp_ / "drive_c";
        ASSERT_EQ(setenv("ORLIVEX_DRIVE_C", drive_.c_str(), 1), 0);
        session_.serverurl = automation::from_utf8(server_.url("/"));
        session_.loggedin = VARIANT_TRUE;
        // Both names contain characters that need escaping in XML as well as in a URL, so a
        // missing escape in either place shows up in the request test.
        session_.strmerchant = u"M<7>";
        session_.strCompany = u"A&B";
    }
    void TearDown() override {
        unsetenv("ORLIVEX_DRIVE_C");
        // The error_code overload does not report a failed cleanup by throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(temp_, ec);
    }

    fs::path diagnostic_file() const { return drive_ / "xml.xml"; }

    TestHttpServer server_;
    exchange::Session session_;
    fs::path temp_;
    fs::path drive_;
};

struct RequestCase {
    const char* name;
    const download::Kind* kind;
    const char* body;
    // Path and query as sent, percent-encoded: M<7> becomes M%3C7%3E and A&B becomes A%26B, while
    // the body carries the same names with XML entities.
    const char* target;
};

TEST_F(DownloadTest, PostsTheRequestDocumentToTheDownloadUrl) {
    const RequestCase cases[] = {
        {"orders", &download::kOrders,
         "<REQUEST><GETORDERS><MERCH>M&lt;7&gt;</MERCH><COMPANY>A&amp;B</COMPANY></GETORDERS></"
         "REQUEST>\r\n",
         "/api/xml/download/M%3C7%3E?type=svchdll&mode=dll&comp=A%26B"},
        {"payments", &download::kPayments,
         "<REQUEST><GETPAYMENTS><MERCH>M&lt;7&gt;</MERCH><COMPANY>A&amp;B</COMPANY></GETPAYMENTS></"
         "REQUEST>\r\n",
         "/api/xml/download/M%3C7%3E?type=pvchdll&mode=dll&comp=A%26B"},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The server keeps its requests across both cases, so each case checks that exactly one
        // was added.
        const std::size_t before = server_.request_count();
        // Holds neither an ORDER nor a PAYMENT, so one reply serves both kinds and each call
        // returns no recordset.
        server_.enqueue(Reply::ok("<R/>"));
        EXPECT_FALSE(download::run(*c.kind, session_));
        const auto requests = server_.requests();
        // Fatal because back() would otherwise look at the previous case's request, or at an empty
        // list.
        ASSERT_EQ(requests.size(), before + 1);
        const auto& r = requests.back();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.body, c.body);
    }
}

struct FlagCase {
    const char* name;
    const download::Kind* kind;
    VARIANT_BOOL loggedin;
    // Given to both flags before the call, so that a change to the flag of the other kind can be
    // seen.
    VARIANT_BOOL before;
    const char* reply;  // null: nothing may be sent
    VARIANT_BOOL after;
    bool recordset;
};

TEST_F(DownloadTest, FlagsAndTheLoginGate) {
    using download::kOrders;
    using download::kPayments;
    const char* orders = "<R><ORDER><A>1</A></ORDER></R>";
    const char* payments = "<R><PAYMENT><A>1</A></PAYMENT></R>";
    // The logged-out rows fix the difference in when the flag is cleared: orders clear it before
    // the login check, so it ends false; payments clear it after, so an old true survives. A
    // loggedin of 1 counts as logged out because VARIANT_TRUE is -1.
    const FlagCase cases[] = {
        {"orders logged out clears the flag", &kOrders, VARIANT_FALSE, VARIANT_TRUE, nullptr,
         VARIANT_FALSE, false},
        {"payments logged out keeps the flag", &kPayments, VARIANT_FALSE, VARIANT_TRUE, nullptr,
         VARIANT_TRUE, false},
        {"orders with loggedin 1 is logged out", &kOrders, 1, VARIANT_TRUE, nullptr, VARIANT_FALSE,
         false},
        {"payments with loggedin 1 is logged out", &kPayments, 1, VARIANT_TRUE, nullptr,
         VARIANT_TRUE, false},
        {"orders found", &kOrders, VARIANT_TRUE, VARIANT_FALSE, orders, VARIANT_TRUE, true},
        {"payments found", &kPayments, VARIANT_TRUE, VARIANT_FALSE, payments, VARIANT_TRUE, true},
        {"orders: a reply of payments", &kOrders, VARIANT_TRUE, VARIANT_TRUE, payments,
         VARIANT_FALSE, false},
        {"payments: a reply of orders", &kPayments, VARIANT_TRUE, VARIANT_TRUE, orders,
         VARIANT_FALSE, false},
    };
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(c.name);
        session_.loggedin = c.loggedin;
        session_.hasOrder = session_.hasPayment = c.before;
        // A reference through the kind's member pointer, so the check after the call reads the
        // updated session and not a copy.
        const VARIANT_BOOL& flag = session_.*(c.kind->flag);
        const VARIANT_BOOL& other =
            c.kind->flag == &exchange::Session::hasOrder ? session_.hasPayment : session_.hasOrder;
        const std::size_t sent = server_.request_count();
        // Queued just where a request is expected; a reply left over would be served to a later
        // case.
        if (c.reply) server_.enqueue(Reply::ok(c.reply));
        // Removes what an earlier case saved, so a file found after this call was written by this
        // call. A file that is not there is no error.
        fs::remove(diagnostic_file());

        ComPtr<_Recordset> rs = download::run(*c.kind, session_);

        EXPECT_EQ(flag, c.after);
        EXPECT_EQ(other, c.before) << "the other flag changed";
        EXPECT_EQ(static_cast<bool>(rs), c.recordset);
        EXPECT_EQ(server_.request_count(), sent + (c.reply ? 1 : 0));
        if (!c.reply) {
            EXPECT_FALSE(fs::exists(diagnostic_file()));
        }
    }
}

struct ReplyCase {
    const char* name;
    std::string body;
};

TEST_F(DownloadTest, RepliesWithoutRecordsGiveNoRecordset) {
    // The cut-off reply contains one complete ORDER but lacks </R>: a reply that is not well
    // formed yields nothing, not the records that arrived. The last two cases show that element
    // names are matched by case and that text does not count.
    const ReplyCase cases[] = {
        {"empty body", ""},
        {"plain text", "no orders today"},
        {"cut off", "<R><ORDER><A>1</A></ORDER>"},
        {"no ORDER element", "<R><PAYMENT><A>1</A></PAYMENT><COUNT>1</COUNT></R>"},
        {"lower-case order", "<R><order><A>1</A></order></R>"},
        {"ORDER only as text", "<R><A>ORDER</A></R>"},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts true so that the check below proves the call cleared it.
        session_.hasOrder = VARIANT_TRUE;
        server_.enqueue(Reply::ok(c.body));
        EXPECT_FALSE(download::run(download::kOrders, session_));
        EXPECT_EQ(session_.hasOrder, VARIANT_FALSE);
    }
}

TEST_F(DownloadTest, ErrorStatusIsNotExamined) {
    // The body of a 500 reply is converted just as that of a 200 would be.
    server_.enqueue(
        Reply::with_status(500, "Internal Server Error", "<R><ORDER><A>1</A></ORDER></R>"));
    ComPtr<_Recordset> rs = download::run(download::kOrders, session_);
    EXPECT_EQ(session_.hasOrder, VARIANT_TRUE);
    expect_recordset(rs.get(), {{"A"}, {{"1"}}});
}

// The presence test counts ORDER anywhere; the records are still the document
// element's children, whatever their names.
TEST_F(DownloadTest, DeepOrdersMakeRecordsOfTheDocumentElementsChildren) {
    server_.enqueue(Reply::ok("<R><X><ORDER>1</ORDER></X><Y><Z>2</Z><ORDER>3</ORDER></Y></R>"));
    ComPtr<_Recordset> rs = download::run(download::kOrders, session_);
    EXPECT_EQ(session_.hasOrder, VARIANT_TRUE);
    // X gives ORDER=1 and Y gives Z=2, ORDER=3. Columns follow first appearance, so ORDER comes
    // before Z and the second row reads 3, 2 although Z came first in its record.
    expect_recordset(rs.get(), {{"ORDER", "Z"}, {{"1", std::nullopt}, {"3", "2"}}});
}

TEST_F(DownloadTest, OrdersReplyIsSavedAsTheDiagnosticFile) {
    const ReplyCase cases[] = {
        {"parsed, with orders", "<R>\n  <ORDER><A>x &amp; y</A></ORDER>\n</R>\n"},
        {"parsed, without orders", "<R><COUNT>0</COUNT></R>"},
        {"not parsed", "this is not XML"},
        {"empty", ""},
        {"with a declaration",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<R><A>Caf\xE9</A></R>"},
    };
    // Matched to the cases by index, so a new case needs its entry here at the same position. The
    // first shows that white space between elements is dropped and the file ends in \r\n; the \xE9
    // in the last is a single byte in ISO-8859-1.
    const std::string saved[] = {
        "<R><ORDER><A>x &amp; y</A></ORDER></R>\r\n",
        "<R><COUNT>0</COUNT></R>\r\n",
        "",
        "",
        // In the encoding the declaration names, as the reply was.
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<R><A>Caf\xE9</A></R>\r\n",
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // A leftover of the previous case must be replaced, not kept.
        std::ofstream(diagnostic_file(), std::ios::binary) << "stale";
        server_.enqueue(Reply::ok(cases[i].body));
        download::run(download::kOrders, session_);
        // Needed besides the comparison: a missing file reads as an empty string, which is just
        // what two of the cases expect.
        ASSERT_TRUE(fs::exists(diagnostic_file()));
        EXPECT_EQ(read_file(diagnostic_file()), saved[i]);
    }
}

TEST_F(DownloadTest, DiagnosticFileHoldsTheLastOrdersReply) {
    server_.enqueue(Reply::ok("<R><ORDER><A>first</A></ORDER></R>"));
    server_.enqueue(Reply::ok("<R><ORDER><A>second</A></ORDER></R>"));
    download::run(download::kOrders, session_);
    download::run(download::kOrders, session_);
    // The file is replaced, not appended to. Reading it straight after the calls works because
    // each has finished its save by the time it returns.
    EXPECT_EQ(read_file(diagnostic_file()), "<R><ORDER><A>second</A></ORDER></R>\r\n");
}

TEST_F(DownloadTest, PaymentsWriteNoFile) {
    server_.enqueue(Reply::ok("<R><PAYMENT><A>1</A></PAYMENT></R>"));
    EXPECT_TRUE(download::run(download::kPayments, session_));
    // Checks the directory and not just the file, since a save would have had to create it.
    EXPECT_FALSE(fs::exists(drive_)) << "payments wrote into the drive directory";
}

// The server hands orders out once: a diagnostic copy that cannot be written
// must leave getOrders as it would have been. Each drive below makes the save
// fail (the tests run as root, so a directory without write permission would
// not do).
TEST_F(DownloadTest, FailedSaveLeavesGetOrdersAsItWouldHaveBeen) {
    struct Drive {
        const char* name;
        // Sets up the obstacle below the test's temporary directory, or names a place that needs
        // none, and returns the path to use as the drive.
        std::function<fs::path(const fs::path& temp)> make;  // the drive directory to use
    };
    // All three obstacles hold for root as well: a path component that is not a directory, a
    // non-empty directory where the file belongs, and /proc, where mkdir is refused.
    const Drive drives[] = {
        {"the drive directory is a regular file",
         [](const fs::path& temp) {
             std::ofstream(temp / "file", std::ios::binary) << "in the way";
             return temp / "file";
         }},
        {"the file's place holds a directory with content",
         [](const fs::path& temp) {
             fs::create_directories(temp / "drive" / "xml.xml");
             std::ofstream(temp / "drive" / "xml.xml" / "inside") << "x";
             return temp / "drive";
         }},
        {"the drive directory cannot be created",
         [](const fs::path&) { return fs::path("/proc/self/orlivex-no-drive"); }},
    };
    struct Case {
        const char* name;
        const char* body;
        // Missing means that no recordset may come back at all, which differs from an open
        // recordset without rows.
        std::optional<Table> records;  // nullopt: no recordset
        VARIANT_BOOL has_order;
    };
    const Case cases[] = {
        {"orders", "<R><ORDER><A>1</A></ORDER><ORDER><A>2</A><B>b</B></ORDER></R>",
         Table{{"A", "B"}, {{"1", std::nullopt}, {"2", "b"}}}, VARIANT_TRUE},
        {"no orders", "<R><COUNT>0</COUNT></R>", std::nullopt, VARIANT_FALSE},
        {"not parsed", "not XML", std::nullopt, VARIANT_FALSE},
    };
    for (const Drive& drive : drives) {
        SCOPED_TRACE(drive.name);
        const fs::path where = drive.make(temp_);
        // Replaces the drive chosen in SetUp; TearDown removes whichever value was set last.
        ASSERT_EQ(setenv("ORLIVEX_DRIVE_C", where.c_str(), 1), 0);
        // The save does fail there.
        xml::Document probe;
        // Without this check the test could pass on a drive where the save succeeds and so prove
        // nothing.
        EXPECT_THROW(probe.save(u"C:\\xml.xml"), automation::Error);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            session_.hasOrder = VARIANT_TRUE;
            server_.enqueue(Reply::ok(c.body));
            // Declared outside the assertion because EXPECT_NO_THROW puts its statement in a block
            // of its own.
            ComPtr<_Recordset> rs;
            EXPECT_NO_THROW(rs = download::run(download::kOrders, session_));
            EXPECT_EQ(session_.hasOrder, c.has_order);
            if (c.records) {
                ASSERT_TRUE(rs);
                expect_recordset(rs.get(), *c.records);
            } else {
                EXPECT_FALSE(rs);
            }
        }
    }
}

// The diagnostic file gets the user's umask, like any file the user's
// programs make, and a drive directory the runtime creates is the user's alone.
TEST_F(DownloadTest, DiagnosticFileFollowsTheUmaskInAPrivateDriveDirectory) {
    // Each mode is 0666 with the mask's bits removed: 027 gives 0640. Mask 002 must leave the
    // group's write bit in place, which a fixed mode of 0644 would not.
    const std::pair<mode_t, fs::perms> cases[] = {
        {022, fs::perms(0644)},
        {027, fs::perms(0640)},
        {077, fs::perms(0600)},
        {002, fs::perms(0664)},
    };
    // umask returns the former mask as it sets a new one, so this call is also how the old value
    // is learned. It belongs to the whole process and is therefore put back right after each
    // download.
    const mode_t saved = ::umask(022);
    for (const auto& [mask, file_mode] : cases) {
        // Printed in decimal, so mask 022 appears as 18 in a failure message.
        SCOPED_TRACE("umask " + std::to_string(mask));
        std::error_code ec;
        // Each round must start without the directory, or the mode of a newly created one would
        // not be tested.
        fs::remove_all(drive_, ec);
        ::umask(mask);
        server_.enqueue(Reply::ok("<R><ORDER><A>1</A></ORDER></R>"));
        download::run(download::kOrders, session_);
        ::umask(saved);
        // Fatal, but by now the mask is restored, so leaving early does not carry it into other
        // tests.
        ASSERT_TRUE(fs::exists(diagnostic_file()));
        EXPECT_EQ(fs::status(diagnostic_file()).permissions(), file_mode);
        // The same for every mask: with 002 an ordinary directory would come out as 0775.
        EXPECT_EQ(fs::status(drive_).permissions(), fs::perms(0700));
        // A drive directory that is there already keeps its mode.
        fs::permissions(drive_, fs::perms(0755));
        // The second download finds both the directory and the file already there, and the file
        // must still end up with the mode the mask gives.
        server_.enqueue(Reply::ok("<R><ORDER><A>2</A></ORDER></R>"));
        ::umask(mask);
        download::run(download::kOrders, session_);
        ::umask(saved);
        EXPECT_EQ(fs::status(drive_).permissions(), fs::perms(0755));
        EXPECT_EQ(fs::status(diagnostic_file()).permissions(), file_mode);
    }
    ::umask(saved);
}

TEST_F(DownloadTest, HttpFailureEndsTheCallWithTheFlagCleared) {
    // The server drops the connection without answering, so the call fails before there is a reply
    // to judge.
    Reply cut;
    cut.close_before_reply = true;
    server_.enqueue(cut);
    session_.hasPayment = VARIANT_TRUE;
    EXPECT_THROW(download::run(download::kPayments, session_), automation::Error);
    // The flag was cleared before the request went out and is not restored when the call throws.
    EXPECT_EQ(session_.hasPayment, VARIANT_FALSE);
}

// A conversion that fails leaves the flag set: it was set before the conversion began.
TEST_F(DownloadTest, FailedConversionLeavesTheFlagTrue) {
    for (const download::Kind* kind : {&download::kOrders, &download::kPayments}) {
        SCOPED_TRACE(kind == &download::kOrders ? "orders" : "payments");
        session_.hasOrder = session_.hasPayment = VARIANT_FALSE;
        // Contains both an ORDER and a PAYMENT, so the same reply passes the presence test of
        // either kind.
        server_.enqueue(Reply::ok("<R><ORDER><A>1</A></ORDER><PAYMENT><A>2</A></PAYMENT></R>"));
        Script script;
        // Creation is call 1, Fields call 2 and Append call 3. There is just one Append because
        // both records hold nothing but A, which makes Open call 4; a reply with a second column
        // would move it to 5.
        script.fail_at = 4;  // Open
        try {
            // Passing a factory also makes the call take the tree path, since the streamed one is
            // chosen only without a factory.
            download::run(*kind, session_, failing_factory(script));
            ADD_FAILURE() << "no error";
        } catch (const automation::Error& e) {
            EXPECT_EQ(e.hr(), kInjected);
        }
        EXPECT_EQ(session_.*(kind->flag), VARIANT_TRUE);
        // The exception must have released every wrapper, even though the flag stays set.
        EXPECT_EQ(script.live.load(), 0);
    }
}

}  // namespace
