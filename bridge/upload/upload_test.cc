// The upload procedure against a scripted HTTP server on loopback and the
// in-memory recordset, seen through a probe that records and can fail the
// recordset calls the walk makes.
#include "upload/upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/error.h"
#include "automation/raii.h"
#include "automation/text.h"
#include "exchange/session.h"
#include "recordset/loader.h"
#include "test_http_server.h"
#include "xml/document.h"

namespace upload {
namespace {

using automation::Bstr;
using automation::ComPtr;
using automation::Variant;
using http::testing::Reply;
using http::testing::TestHttpServer;
using recordset::_Recordset;

// Each constant is 0x800A0000 plus the decimal number beside it, so 0x5E is 94 and 0xCC1 is 12*256
// + 12*16 + 1 = 3265. The tests compare the full HRESULT of a thrown error with these.
constexpr HRESULT kInvalidUseOfNull = make_hresult(0x800A005E);  // 94
constexpr HRESULT kObjectNotSet = make_hresult(0x800A005B);      // 91
constexpr HRESULT kTypeMismatch = make_hresult(0x800A000D);      // 13
constexpr HRESULT kOverflow = make_hresult(0x800A0006);          // 6
constexpr HRESULT kItemNotFound = make_hresult(0x800A0CC1);      // 3265
constexpr HRESULT kObjectClosed = make_hresult(0x800A0E78);      // 3704

// ---- Values ---------------------------------------------------------------------

Variant text(std::u16string_view s) { return Variant::from(s); }
// A Null is a value of its own kind here, different from an empty text: a read column that holds
// it fails the upload, while text(u"") is sent as an empty element text.
Variant null() { return Variant::null(); }
Variant i2(SHORT v) { return Variant::from_i2(v); }
Variant i4(LONG v) { return Variant::from_i4(v); }
Variant r8(double v) { return Variant::from_r8(v); }
Variant boolean(bool v) { return Variant::from_bool(v); }
// The argument counts days, with the time of day as the fraction: 45292.5 is noon on 1 January
// 2024, and 45293.0 is midnight at the start of the next day.
Variant date(DATE v) { return Variant::from_date(v); }
// The argument is the raw currency integer, which counts ten-thousandths: 12345000 stands for
// 1234.5 and 5000 for 0.5.
Variant cy(LONGLONG scaled) { return Variant::from_cy(scaled); }
// Stands for an optional argument that the caller left out; the recordset calls below take it for
// values, sources and field lists that the tests do not give.
Variant unspecified() { return Variant::omitted(); }

using Row = std::vector<Variant>;

// ASSERT_TRUE needs a function that returns void, which is why this check has a helper of its own.
// A failure marks the test as failed and leaves only this helper; the caller goes on with its next
// statement.
void ok(HRESULT hr) { ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr; }

// An open in-memory recordset of `columns` columns that keep any variant, holding
// `rows` (a short row leaves its last columns Null), standing on its first row.
ComPtr<_Recordset> make_recordset(std::size_t columns, const std::vector<Row>& rows) {
    // The order matters: the columns are appended while the recordset is still closed, then it is
    // opened, and only then are rows added.
    ComPtr<_Recordset> rs;
    ok(recordset::create_recordset(rs.put()));
    ComPtr<recordset::Fields> fields;
    ok(rs->get_Fields(fields.put()));
    for (std::size_t c = 0; c < columns; ++c) {
        Bstr name(automation::from_utf8("c" + std::to_string(c)));
        // The column type is adVariant so that a value keeps the type it was put with. The tests
        // need that to see how a number, a date or a Boolean is turned into text.
        ok(fields->Append(name.get(), recordset::adVariant, 0, recordset::adFldIsNullable,
                          unspecified().get()));
    }
    ok(rs->Open(unspecified().get(), unspecified().get(), recordset::adOpenUnspecified,
                recordset::adLockUnspecified, recordset::adCmdUnspecified));
    for (const Row& row : rows) {
        ok(rs->AddNew(unspecified().get(), unspecified().get()));
        for (std::size_t c = 0; c < row.size(); ++c) {
            ComPtr<recordset::Field> field;
            // The index is a 32-bit integer here, while the walk asks with a 16-bit one. These
            // setup calls go to the plain recordset, so they do not appear in a probe's log.
            ok(fields->get_Item(i4(static_cast<LONG>(c)).get(), field.put()));
            ok(field->put_Value(row[c].get()));
        }
    }
    // After the loop the last added row is current, and the walk starts at the current row, so
    // without this step just that last row would be sent. With no rows there is no first row to
    // move to.
    if (!rows.empty()) ok(rs->MoveFirst());
    return rs;
}

// Compares with VARIANT_TRUE exactly, which is stricter than the walk, where anything but
// VARIANT_FALSE ends the loop. EXPECT_EQ is used because a function that returns a value cannot
// hold an ASSERT.
bool at_eof(_Recordset* rs) {
    VARIANT_BOOL eof = VARIANT_FALSE;
    EXPECT_EQ(rs->get_EOF(&eof), S_OK);
    return eof == VARIANT_TRUE;
}

// The value of column `c` in the recordset's current row.
Variant current_value(_Recordset* rs, LONG c) {
    // The tests pass the inner recordset rather than the probe, so looking at a value here adds
    // nothing to the counters and positions that they check.
    ComPtr<recordset::Fields> fields;
    EXPECT_EQ(rs->get_Fields(fields.put()), S_OK);
    ComPtr<recordset::Field> field;
    EXPECT_EQ(fields->get_Item(i4(c).get(), field.put()), S_OK);
    Variant v;
    EXPECT_EQ(field->get_Value(v.put()), S_OK);
    return v;
}

// The variant's type is tested before bstrVal is touched, since that member has a meaning for
// VT_BSTR alone. Any other type gives a marker text, so a comparison fails with a readable
// message.
std::u16string bstr_text(const Variant& v) {
    return v.vt() == VT_BSTR ? std::u16string(automation::bstr_view(v.get().bstrVal))
                             : u"<not text>";
}

// ---- A probe around the host's recordset -----------------------------------------
//
// Forwards every call to an inner recordset, counts the calls that the walk
// makes, records the index of every Fields.Item, and fails the Nth call of one
// kind with an HRESULT and error info, as a failing host component would.

enum class Call { none, eof, fields, item, value, move_next };

// One log is shared by the recordset probe, its Fields probe and every Field probe made from it.
// The counters therefore run on over all rows, and over several uploads with the same probe,
// without being reset.
struct ProbeLog {
    int eof = 0, fields = 0, item = 0, value = 0, move_next = 0, move_first = 0, record_count = 0;
    std::vector<VARTYPE> item_types;
    // Holds the index of each Fields.Item call in call order, or -1 for an index that is not a
    // 16-bit integer. It stays in step with item_types because both are filled in the same call.
    std::vector<LONG> item_positions;

    // With none no call fails, since no counted call passes that kind.
    Call fail = Call::none;
    int fail_at = 0;  // 1-based number of the call of that kind that fails
    HRESULT fail_hr = E_FAIL;
    std::u16string fail_description;

    // The sum leaves out record_count. The login test needs it to be 0, which shows that the walk
    // made none of these six calls.
    int reads() const { return eof + fields + item + value + move_next + move_first; }

    // Counts one call of `kind`; gives the failing HRESULT (error info set) when it is the one.
    HRESULT count(Call kind, int& counter) {
        // The counter is raised before the comparison, so the first call is number 1 and a failing
        // call is counted too. With fail set to value and fail_at to 10, nine reads of Field.Value
        // succeed and the tenth fails.
        ++counter;
        if (kind != fail || counter != fail_at) return S_OK;
        // The error info has to be set before the HRESULT is returned, because the code alone
        // cannot carry the description that the failing-host test expects in the thrown error.
        automation::set_error_info(automation::Error(fail_hr, fail_description), u"HostRecordset");
        return fail_hr;
    }
};

// The shared COM part of the three probes: identity, reference count and the IDispatch methods,
// which all answer E_NOTIMPL. The walk calls through the typed interface, so a probe has to
// implement just the methods of Itf itself.
template <class Itf>
class ProbeObject : public Itf {
  public:
    ProbeObject(const IID& iid, std::shared_ptr<ProbeLog> log) : iid_(iid), log_(std::move(log)) {}
    virtual ~ProbeObject() = default;

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // The out pointer is checked first and then cleared, so a caller that asks for an
        // unsupported interface gets null together with E_NOINTERFACE.
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == iid_) {
            *ppv = static_cast<Itf*>(this);
            // The pointer handed out counts as a reference of its own, which the caller has to
            // release.
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    // The count is a plain integer, not an atomic one, so a probe must be used from one thread at
    // a time.
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // The new count is kept in a local because the object may be gone by the time it is
        // returned; after the delete no member may be read.
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

  protected:
    // This is a reference, not a copy, so the IID passed to the constructor must outlive the
    // probe. The derived classes pass the named interface IDs of the recordset namespace.
    const IID& iid_;
    std::shared_ptr<ProbeLog> log_;

  private:
    // A new probe starts with one reference that belongs to whoever created it. That is why
    // probe() adopts the pointer, and why get_Fields and get_Item can store a fresh probe in their
    // out parameter without an AddRef.
    ULONG refs_ = 1;
};

// Only reading the value is counted and can be made to fail; the other members go straight to the
// inner field.
class ProbeField : public ProbeObject<recordset::Field> {
  public:
    ProbeField(ComPtr<recordset::Field> inner, std::shared_ptr<ProbeLog> log)
        : ProbeObject(recordset::IID_Field, std::move(log)), inner_(std::move(inner)) {}
    HRESULT get_Name(BSTR* name) override { return inner_->get_Name(name); }
    HRESULT get_Type(LONG* type) override { return inner_->get_Type(type); }
    HRESULT get_DefinedSize(LONG* size) override { return inner_->get_DefinedSize(size); }
    HRESULT get_Attributes(LONG* attributes) override { return inner_->get_Attributes(attributes); }
    HRESULT get_Value(VARIANT* value) override {
        // The count comes before the forwarding, so a call chosen to fail does not reach the inner
        // field and leaves the caller's variant as it was.
        if (HRESULT hr = log_->count(Call::value, log_->value); FAILED(hr)) return hr;
        return inner_->get_Value(value);
    }
    HRESULT put_Value(VARIANT value) override { return inner_->put_Value(value); }

  private:
    ComPtr<recordset::Field> inner_;
};

// Hands out fields wrapped in a ProbeField with the same log, so that reads of Field.Value are
// seen as well. Handing out the inner field directly would leave the value counter at 0.
class ProbeFields : public ProbeObject<recordset::Fields> {
  public:
    ProbeFields(ComPtr<recordset::Fields> inner, std::shared_ptr<ProbeLog> log)
        : ProbeObject(recordset::IID_Fields, std::move(log)), inner_(std::move(inner)) {}
    HRESULT get_Count(LONG* count) override { return inner_->get_Count(count); }
    HRESULT get_Item(VARIANT index, recordset::Field** field) override {
        // The type and the position are logged before the call can fail. A failing Fields.Item
        // therefore still shows which column was asked for, which the test with too few columns
        // relies on.
        log_->item_types.push_back(index.vt);
        log_->item_positions.push_back(index.vt == VT_I2 ? index.iVal : -1);
        if (HRESULT hr = log_->count(Call::item, log_->item); FAILED(hr)) return hr;
        ComPtr<recordset::Field> inner;
        // An error of the inner collection, such as an index past its last column, is passed on
        // unchanged, and no probe is made for it. It differs from an error planted in the log,
        // which returns before this call.
        if (HRESULT hr = inner_->get_Item(index, inner.put()); FAILED(hr)) return hr;
        *field = new ProbeField(std::move(inner), log_);
        return S_OK;
    }
    HRESULT Append(BSTR name, LONG type, LONG size, LONG attributes, VARIANT value) override {
        return inner_->Append(name, type, size, attributes, value);
    }

  private:
    ComPtr<recordset::Fields> inner_;
};

// Stands where the host's recordset would. Moves go to the inner recordset, so its current row
// follows the walk, and a planted failure of MoveNext leaves that row where it was.
class ProbeRecordset : public ProbeObject<_Recordset> {
  public:
    ProbeRecordset(ComPtr<_Recordset> inner, std::shared_ptr<ProbeLog> log)
        : ProbeObject(recordset::IID__Recordset, std::move(log)), inner_(std::move(inner)) {}
    HRESULT get_EOF(VARIANT_BOOL* eof) override {
        if (HRESULT hr = log_->count(Call::eof, log_->eof); FAILED(hr)) return hr;
        return inner_->get_EOF(eof);
    }
    HRESULT get_BOF(VARIANT_BOOL* bof) override { return inner_->get_BOF(bof); }
    HRESULT get_Fields(recordset::Fields** fields) override {
        // The walk fetches the collection once and keeps it, so this counter stays at 1 for an
        // upload that reads values, however many rows it has.
        if (HRESULT hr = log_->count(Call::fields, log_->fields); FAILED(hr)) return hr;
        ComPtr<recordset::Fields> inner;
        if (HRESULT hr = inner_->get_Fields(inner.put()); FAILED(hr)) return hr;
        *fields = new ProbeFields(std::move(inner), log_);
        return S_OK;
    }
    HRESULT get_RecordCount(LONG* count) override {
        // Counted directly rather than through count(), so this call cannot be made to fail. The
        // walk asks for the number of rows only when it recognises the recordset as the service's
        // own, so for a probe the counter should stay at 0.
        ++log_->record_count;
        return inner_->get_RecordCount(count);
    }
    HRESULT get_State(LONG* state) override { return inner_->get_State(state); }
    HRESULT MoveFirst() override {
        // Counted to show that the walk does not rewind: it has to start at the row on which the
        // host left the recordset.
        ++log_->move_first;
        return inner_->MoveFirst();
    }
    // The counter includes a MoveNext that fails, while the inner recordset moves just for those
    // that pass.
    HRESULT MoveNext() override {
        if (HRESULT hr = log_->count(Call::move_next, log_->move_next); FAILED(hr)) return hr;
        return inner_->MoveNext();
    }
    HRESULT MovePrevious() override { return inner_->MovePrevious(); }
    HRESULT MoveLast() override { return inner_->MoveLast(); }
    HRESULT AddNew(VARIANT list, VARIANT values) override { return inner_->AddNew(list, values); }
    HRESULT Update(VARIANT fields, VARIANT values) override {
        return inner_->Update(fields, values);
    }
    HRESULT Open(VARIANT source, VARIANT connection, LONG cursor, LONG lock,
                 LONG options) override {
        return inner_->Open(source, connection, cursor, lock, options);
    }
    HRESULT Close() override { return inner_->Close(); }

  private:
    ComPtr<_Recordset> inner_;
};

// Both pointers lead to the same rows and the same current row. Tests run the upload on probe and
// look at the outcome through inner, which keeps their own calls out of the log.
struct Probed {
    ComPtr<_Recordset> inner;
    ComPtr<_Recordset> probe;
    std::shared_ptr<ProbeLog> log;
};

Probed probe(ComPtr<_Recordset> inner) {
    // The recordset is moved into inner first; the probe is then built from a second reference to
    // it, so both members stay usable.
    Probed p{std::move(inner), {}, std::make_shared<ProbeLog>()};
    p.probe = ComPtr<_Recordset>::adopt(new ProbeRecordset(p.inner, p.log));
    return p;
}

// ---- The fixture --------------------------------------------------------------------

constexpr char kMerchant[] = "M-1";
// The merchant is the last segment of the path. The session gives only the server's root address,
// and the rest is put together by upload_url from that address and strmerchant.
constexpr char kUploadPath[] = "/api/xml/upload/M-1";
// The count is 7 rather than 0 so that a result read from the reply cannot be mistaken for the 0
// of a closed login gate or of a reply that does not parse.
const std::string kCount7 = "<REPLY><COUNT>7</COUNT></REPLY>";

// The text that the serialiser writes for a document holding only `REQUEST`.
std::string bare_request() {
    // Built as a tree and serialised, while the upload writes its text with xml::Writer. Comparing
    // the two checks that a request without records comes out of both ways the same.
    xml::Document doc;
    doc.append_child(doc.create_element(u"REQUEST"));
    return doc.xml_utf8();
}

// The error that `body` throws, if any.
template <class Body>
std::optional<automation::Error> error_of(Body&& body) {
    // Only automation::Error is caught. An exception of another type leaves the helper and fails
    // the test, so it cannot pass for an expected error.
    try {
        body();
    } catch (const automation::Error& e) {
        return e;
    }
    return std::nullopt;
}

class UploadTest : public ::testing::Test {
  protected:
    UploadTest() {
        // The session starts logged in, as VARIANT_TRUE is -1, the one value the gate accepts. A
        // test that needs another state has to set it before it calls run.
        session.loggedin = VARIANT_TRUE;
        session.strmerchant = automation::from_utf8(kMerchant);
        // The ampersand makes each expected document show that the session's company name is
        // escaped too, as ACME &amp; Co.
        session.strCompany = u"ACME & Co";
        session.serverurl = automation::from_utf8(server.url("/"));
    }

    SHORT run(const Layout& layout, _Recordset* rs,
              MissingRecordset missing = MissingRecordset::object_not_set) {
        // The qualification is needed: inside the fixture the plain name run finds this member,
        // which hides the function under test.
        return upload::run(layout, rs, session, missing);
    }

    // The single request that arrived; fails the test when there was not exactly one.
    http::testing::RecordedRequest only_request() const {
        std::vector<http::testing::RecordedRequest> all = server.requests();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? http::testing::RecordedRequest{} : all.front();
    }

    TestHttpServer server;
    exchange::Session session;
};

// ---- The documents sent ---------------------------------------------------------------

struct DocumentCase {
    const char* name;
    const Layout* layout;
    // May be larger than the number of columns the layout reads; the extra columns hold values
    // that must not show up in the body.
    std::size_t columns;
    std::vector<Row> rows;
    // The exact bytes expected on the wire, including the line end after the closing tag.
    std::string body;
};

std::vector<DocumentCase> document_cases() {
    std::vector<DocumentCase> cases;
    // Columns 5 and 10 hold texts that must not appear. ADDRESS2 comes from columns 3 and 4, so
    // Block B and Pune give "Block B Pune". The numbers go through the conversion to text: the
    // currency value 12345000 becomes 1234.5, and the Boolean becomes True.
    cases.push_back({
        "customers",
        &kCustomers,
        13,
        {
            {text(u"C001"), text(u"Asha & Sons"), text(u"12 <Main> St"), text(u"Block B"),
             text(u"Pune"), text(u"unread 5"), i4(5550123), text(u"9876543210"), r8(12.5),
             cy(12345000), text(u"unread 10"), text(u"R7"), boolean(true)},
            {i4(42), text(u"Ravi"), text(u"Hill Road"), text(u"Lane 4"), text(u"Goa"), text(u"x"),
             text(u"020"), text(u"+91 22"), i2(0), r8(-0.25), text(u"y"), text(u"R1"),
             boolean(false)},
        },
        "<REQUEST>"
        "<CUSTOMER><CUSTID>C001</CUSTID><NAME>Asha &amp; Sons</NAME>"
        "<ADDRESS1>12 &lt;Main&gt; St</ADDRESS1><ADDRESS2>Block B Pune</ADDRESS2>"
        "<PHONE>5550123</PHONE><MOB>9876543210</MOB><EMAIL>NA</EMAIL><VAT>12.5</VAT><CST>NA</CST>"
        "<CREDITLIMIT>1234.5</CREDITLIMIT><ROUTE>R7</ROUTE><PRICELEVEL>True</PRICELEVEL>"
        "<MERCH>M-1</MERCH><COMP>ACME &amp; Co</COMP><BAL>0</BAL></CUSTOMER>"
        "<CUSTOMER><CUSTID>42</CUSTID><NAME>Ravi</NAME><ADDRESS1>Hill Road</ADDRESS1>"
        "<ADDRESS2>Lane 4 Goa</ADDRESS2><PHONE>020</PHONE><MOB>+91 22</MOB><EMAIL>NA</EMAIL>"
        "<VAT>0</VAT><CST>NA</CST><CREDITLIMIT>-0.25</CREDITLIMIT><ROUTE>R1</ROUTE>"
        "<PRICELEVEL>False</PRICELEVEL><MERCH>M-1</MERCH><COMP>ACME &amp; Co</COMP><BAL>0</BAL>"
        "</CUSTOMER>"
        "</REQUEST>\r\n",
    });
    // The second row gives its numbers as texts, which are sent as they stand. Its ninth column is
    // Null, which would end the upload with error 94 if the walk read it.
    cases.push_back({
        "stock, the ninth column ignored",
        &kStock,
        9,
        {
            {text(u"I-100"), text(u"Widget"), text(u"Acme"), text(u"Blue <large>"), r8(199.99),
             r8(149.5), i2(18), i4(250), text(u"IGNORED")},
            {text(u"I-101"), text(u"Gadget"), text(u"Zen"), text(u"Red"), text(u"10"), text(u"9"),
             text(u"5"), text(u"0"), null()},
        },
        "<REQUEST>"
        "<STOCK><ICODE>I-100</ICODE><NAME>Widget</NAME><MAKE>Acme</MAKE>"
        "<DESC>Blue &lt;large&gt;</DESC><MRP>199.99</MRP><PRICE>149.5</PRICE><TAX>18</TAX>"
        "<QTY>250</QTY><MERCH>M-1</MERCH><COMP>ACME &amp; Co</COMP></STOCK>"
        "<STOCK><ICODE>I-101</ICODE><NAME>Gadget</NAME><MAKE>Zen</MAKE><DESC>Red</DESC>"
        "<MRP>10</MRP><PRICE>9</PRICE><TAX>5</TAX><QTY>0</QTY><MERCH>M-1</MERCH>"
        "<COMP>ACME &amp; Co</COMP></STOCK>"
        "</REQUEST>\r\n",
    });
    // ITEM and PRICELEVEL both come from column 0, so the integer 7 shows up twice in the second
    // record. The amount there is the currency value 5000, which is 0.5.
    cases.push_back({
        "prices, column 0 twice, the fourth column ignored",
        &kPrices,
        4,
        {
            {text(u"P1"), r8(99.95), text(u"Retail"), text(u"IGNORED")},
            {i4(7), cy(5000), text(u"Whole sale"), null()},
        },
        "<REQUEST>"
        "<PRICE><ITEM>P1</ITEM><PRICELEVEL>P1</PRICELEVEL><PRICELEVELAMT>99.95</PRICELEVELAMT>"
        "<PRICELEVELDSC>Retail</PRICELEVELDSC><MERCH>M-1</MERCH><COMP>ACME &amp; Co</COMP></PRICE>"
        "<PRICE><ITEM>7</ITEM><PRICELEVEL>7</PRICELEVEL><PRICELEVELAMT>0.5</PRICELEVELAMT>"
        "<PRICELEVELDSC>Whole sale</PRICELEVELDSC><MERCH>M-1</MERCH><COMP>ACME &amp; Co</COMP>"
        "</PRICE>"
        "</REQUEST>\r\n",
    });
    // The date 45292.5 is written with its time, while 45293.0 has no fraction and is written as a
    // date alone. A date given as text keeps its own form. The third row has four values for five
    // columns, so its last column stays Null and must not be read.
    cases.push_back({
        "bills, column 0 twice, dates as values and as text, the fifth column ignored",
        &kBills,
        5,
        {
            {text(u"C001"), i4(1001), date(45292.5), r8(250.75), text(u"IGNORED")},
            {text(u"C002"), text(u"B-2"), date(45293.0), cy(1000000), null()},
            {text(u"C003"), i4(1003), text(u"2024-01-03"), i4(0)},
        },
        "<REQUEST>"
        "<BILLS><CUSTID>C001</CUSTID><NAME>C001</NAME><BILLNO>1001</BILLNO>"
        "<DATE>1/1/2024 12:00:00 PM</DATE><AMT>250.75</AMT><MERCH>M-1</MERCH>"
        "<COMP>ACME &amp; Co</COMP></BILLS>"
        "<BILLS><CUSTID>C002</CUSTID><NAME>C002</NAME><BILLNO>B-2</BILLNO><DATE>1/2/2024</DATE>"
        "<AMT>100</AMT><MERCH>M-1</MERCH><COMP>ACME &amp; Co</COMP></BILLS>"
        "<BILLS><CUSTID>C003</CUSTID><NAME>C003</NAME><BILLNO>1003</BILLNO>"
        "<DATE>2024-01-03</DATE><AMT>0</AMT><MERCH>M-1</MERCH><COMP>ACME &amp; Co</COMP></BILLS>"
        "</REQUEST>\r\n",
    });
    return cases;
}

TEST_F(UploadTest, SendsEveryRowFromTheFirstAsOneDocument) {
    for (const DocumentCase& c : document_cases()) {
        SCOPED_TRACE(c.name);
        // Each case gets a server of its own, which hides the fixture's, so that the number of
        // requests starts at 0 again. The session has to be pointed at it before the upload.
        TestHttpServer server;
        session.serverurl = automation::from_utf8(server.url("/"));
        server.enqueue(Reply::ok(kCount7));
        // This is the service's own recordset without a probe, so texts may take the direct path
        // and the other values go through Field.Value. The expected body covers both.
        ComPtr<_Recordset> rs = make_recordset(c.columns, c.rows);

        EXPECT_EQ(run(*c.layout, rs.get()), 7);

        std::vector<http::testing::RecordedRequest> requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, kUploadPath);
        EXPECT_EQ(requests[0].body, c.body);
        // The upload leaves the recordset at the end and does not move it back to the row it
        // started from.
        EXPECT_TRUE(at_eof(rs.get()));
    }
}

// The columns each layout reads for one row, in the order it reads them.
struct ReadOrder {
    const char* name;
    const Layout* layout;
    // Just as many columns as the layout needs, one more than the highest position it reads. The
    // test with too few columns depends on that: with one column less, exactly the last read
    // fails.
    std::size_t columns;
    // Holds one entry per read, not per column, so prices and bills list column 0 twice, once for
    // each element filled from it.
    std::vector<LONG> positions;
    std::vector<LONG> joined = {};  // read as parts of a joined text, where Null is no error
};

const std::vector<ReadOrder>& read_orders() {
    // Kept in a static vector because callers hold a reference to it and to its entries while they
    // loop.
    static const std::vector<ReadOrder> orders = {
        {"customers", &kCustomers, 13, {0, 1, 2, 3, 4, 6, 7, 8, 9, 11, 12}, {3, 4}},
        {"stock", &kStock, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"prices", &kPrices, 3, {0, 0, 1, 2}},
        {"bills", &kBills, 4, {0, 0, 1, 2, 3}},
    };
    return orders;
}

// A row of distinct texts "r<row>c<column>".
Row text_row(int r, std::size_t columns) {
    // Each text names its row and column, so a value taken from the wrong place shows where it
    // came from: r2c5 is the third row's sixth column.
    Row row;
    for (std::size_t c = 0; c < columns; ++c)
        row.push_back(
            text(automation::from_utf8("r" + std::to_string(r) + "c" + std::to_string(c))));
    return row;
}

TEST_F(UploadTest, ReadsEachColumnByItsSixteenBitPositionWhenItsElementIsFilled) {
    for (const ReadOrder& o : read_orders()) {
        SCOPED_TRACE(o.name);
        server.enqueue(Reply::ok(kCount7));
        // The probe is not one of the service's own recordsets, so even these texts are read
        // through Fields.Item and Field.Value. Without it the log would miss the texts that are
        // read directly.
        Probed p = probe(make_recordset(o.columns, {text_row(0, o.columns)}));

        EXPECT_EQ(run(*o.layout, p.probe.get()), 7);

        EXPECT_EQ(p.log->item_positions, o.positions);
        EXPECT_EQ(p.log->item_types, std::vector<VARTYPE>(o.positions.size(), VT_I2));
        EXPECT_EQ(p.log->value, static_cast<int>(o.positions.size()));
        EXPECT_EQ(p.log->move_next, 1);
        // One EOF check before the row and one after MoveNext, which finds the end.
        EXPECT_EQ(p.log->eof, 2);
        EXPECT_EQ(p.log->move_first, 0);
        // Only the service's own recordset is asked its size (for the text's room).
        EXPECT_EQ(p.log->record_count, 0);
    }
}

TEST_F(UploadTest, StartsAtTheCurrentRowAndASecondCallSendsABareRequest) {
    std::vector<Row> rows;
    rows.reserve(4);
    for (int r = 0; r < 4; ++r) rows.push_back(text_row(r, 8));
    Probed p = probe(make_recordset(8, rows));
    // Moves the inner recordset, so the two steps do not count as calls of the walk.
    ok(p.inner->MoveNext());
    ok(p.inner->MoveNext());  // on the third row
    server.enqueue(Reply::ok(kCount7));
    server.enqueue(Reply::ok("<REPLY><COUNT>0</COUNT></REPLY>"));

    EXPECT_EQ(run(kStock, p.probe.get()), 7);
    // The first upload left the recordset at its end, so the loop does not run. A request is still
    // sent, and the result is the count of the second queued reply.
    EXPECT_EQ(run(kStock, p.probe.get()), 0);

    std::vector<http::testing::RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body,
              "<REQUEST>"
              "<STOCK><ICODE>r2c0</ICODE><NAME>r2c1</NAME><MAKE>r2c2</MAKE><DESC>r2c3</DESC>"
              "<MRP>r2c4</MRP><PRICE>r2c5</PRICE><TAX>r2c6</TAX><QTY>r2c7</QTY><MERCH>M-1</MERCH>"
              "<COMP>ACME &amp; Co</COMP></STOCK>"
              "<STOCK><ICODE>r3c0</ICODE><NAME>r3c1</NAME><MAKE>r3c2</MAKE><DESC>r3c3</DESC>"
              "<MRP>r3c4</MRP><PRICE>r3c5</PRICE><TAX>r3c6</TAX><QTY>r3c7</QTY><MERCH>M-1</MERCH>"
              "<COMP>ACME &amp; Co</COMP></STOCK>"
              "</REQUEST>\r\n");
    EXPECT_EQ(requests[1].target, kUploadPath);
    EXPECT_EQ(requests[1].body, bare_request());
    EXPECT_TRUE(at_eof(p.inner.get()));
    EXPECT_EQ(p.log->move_first, 0);
}

TEST_F(UploadTest, AnEmptyRecordsetSendsABareRequestForEveryKind) {
    for (const ReadOrder& o : read_orders()) {
        SCOPED_TRACE(o.name);
        TestHttpServer server;
        session.serverurl = automation::from_utf8(server.url("/"));
        // The reply's count is not 0, to show that the result comes from the server and not from
        // the number of rows sent.
        server.enqueue(Reply::ok("<REPLY><COUNT>3</COUNT></REPLY>"));
        ComPtr<_Recordset> rs = make_recordset(o.columns, {});

        EXPECT_EQ(run(*o.layout, rs.get()), 3);

        std::vector<http::testing::RecordedRequest> requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, kUploadPath);
        EXPECT_EQ(requests[0].body, bare_request());
    }
}

// ---- Direct reads and reads through the interfaces -----------------------------------
//
// The walk reads the texts of the service's own recordset where the recordset
// keeps them and everything else through Field.Value; a host's recordset (the
// probe) is read through the interfaces only. Every way of filling and reading
// the same rows must send the same document, byte for byte.

// The values a layout's columns are filled with, row r column c taking
// kinds[(3 r + c) % size]: texts of every shape, and values that are not text.
std::vector<Variant> mixed_values(bool texts_only) {
    // The texts cover an empty one, characters that need escaping, each kind of line break,
    // characters beyond Latin-1, halves of surrogate pairs standing alone, and one of more than
    // 9000 units that ends in a pair.
    std::vector<Variant> v = {
        text(u"plain"),
        text(u""),
        text(u"Smith & Sons <x> \"q\" 'a'"),
        text(u"line\r\nbreak\rand\ttab"),
        text(u"\u00e9t\u00e9 \u4e2d\u6587 \U0001F600"),
        text(std::u16string{u'a', char16_t(0xD800), u'b', char16_t(0xDC00)}),
        text(std::u16string(5000, u'w') + u"&" + std::u16string(4094, u'x') + u"\U0001F600"),
    };
    if (!texts_only) {
        // With these six there are 13 kinds. They hold no text, so for them the direct read has to
        // decline and the walk falls back to Field.Value.
        for (Variant x : {i2(-7), i4(1234567), r8(0.125), boolean(true), cy(98765), date(45292.5)})
            v.push_back(std::move(x));
    }
    return v;
}

std::vector<Row> mixed_rows(const ReadOrder& o, bool texts_only) {
    const std::vector<Variant> kinds = mixed_values(texts_only);
    std::vector<Row> rows;
    // Five rows are enough to show every kind to every layout. Each layout reads columns 0 to 2,
    // and over the rows 3 r + c runs there from 0 to 14, which covers all 13 kinds.
    for (std::size_t r = 0; r < 5; ++r) {
        Row row;
        for (std::size_t c = 0; c < o.columns; ++c) {
            // Tells whether the layout reads this column at all. Columns 5 and 10 of the customers
            // are the ones it does not, and they get Null in rows 0, 2 and 4.
            const bool read = std::find(o.positions.begin(), o.positions.end(),
                                        static_cast<LONG>(c)) != o.positions.end();
            const bool joined =
                std::find(o.joined.begin(), o.joined.end(), static_cast<LONG>(c)) != o.joined.end();
            // Null where the walk allows it: a joined part, a column never read.
            if ((joined && r == 2) || (!read && r % 2 == 0))
                row.push_back(null());
            else
                row.push_back(kinds[(3 * r + c) % kinds.size()]);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The same rows put in reverse column order, each value after a longer text
// that it replaces, a Null never put: runs not indexed by column (a value found
// by search), texts that moved in the arena.
ComPtr<_Recordset> make_recordset_out_of_order(std::size_t columns, const std::vector<Row>& rows) {
    ComPtr<_Recordset> rs = make_recordset(columns, {});
    ComPtr<recordset::Fields> fields;
    ok(rs->get_Fields(fields.put()));
    for (const Row& row : rows) {
        ok(rs->AddNew(unspecified().get(), unspecified().get()));
        // Counts down without passing below zero: k is compared before it is lowered, so the body
        // sees size - 1 down to 0, and an empty row is skipped.
        for (std::size_t k = row.size(); k-- > 0;) {
            if (row[k].vt() == VT_NULL) continue;
            ComPtr<recordset::Field> field;
            ok(fields->get_Item(i4(static_cast<LONG>(k)).get(), field.put()));
            // Puts a text of 40 units first and the real value over it. The document must hold the
            // second value with nothing left of the first.
            ok(field->put_Value(text(std::u16string(40, u'z')).get()));
            ok(field->put_Value(row[k].get()));
        }
    }
    // Takes for granted that there is at least one row; mixed_rows gives five.
    ok(rs->MoveFirst());
    return rs;
}

// The same text rows put by the bulk loader, as the download fills a recordset.
ComPtr<_Recordset> make_recordset_by_loader(std::size_t columns, const std::vector<Row>& rows) {
    ComPtr<_Recordset> rs = make_recordset(columns, {});
    // The loader works on the open recordset and takes the place of AddNew and Field.Value here.
    // If the recordset does not offer one, the test is marked as failed.
    recordset::Loader loader = recordset::Loader::of(rs.get());
    EXPECT_TRUE(loader);
    for (const Row& row : rows) {
        // Starts the row that the set_text calls after it fill. A column whose value is not text
        // gets no call, which is how the Null values of these rows are left out.
        loader.add_row();
        for (std::size_t c = 0; c < row.size(); ++c)
            if (row[c].vt() == VT_BSTR)
                loader.set_text(c, automation::bstr_view(row[c].get().bstrVal));
    }
    ok(rs->MoveFirst());
    return rs;
}

TEST_F(UploadTest, EveryWayOfFillingAndReadingTheSameRowsSendsTheSameDocument) {
    for (const ReadOrder& o : read_orders()) {
        for (bool texts_only : {false, true}) {
            SCOPED_TRACE(std::string(o.name) + (texts_only ? ", texts only" : ", mixed values"));
            const std::vector<Row> rows = mixed_rows(o, texts_only);
            struct Way {
                const char* name;
                ComPtr<_Recordset> rs;
                ComPtr<_Recordset> inner;  // where a probe stands in front: the recordset behind it
            };
            std::vector<Way> ways;
            // This way has to come first: the body it gives, read through the interfaces, is the
            // one the others are compared with.
            Probed probed = probe(make_recordset(o.columns, rows));
            ways.push_back(
                {"through the interfaces (a host's recordset)", probed.probe, probed.inner});
            ways.push_back({"own, filled in column order", make_recordset(o.columns, rows), {}});
            ways.push_back(
                {"own, filled out of order", make_recordset_out_of_order(o.columns, rows), {}});
            // The loader is given texts alone, so it can stand for the same rows only when no
            // other kind of value is among them.
            if (texts_only)
                ways.push_back(
                    {"own, filled by the loader", make_recordset_by_loader(o.columns, rows), {}});

            std::vector<std::string> bodies;
            for (const Way& w : ways) {
                SCOPED_TRACE(w.name);
                TestHttpServer server;
                session.serverurl = automation::from_utf8(server.url("/"));
                server.enqueue(Reply::ok(kCount7));
                EXPECT_EQ(run(*o.layout, w.rs.get()), 7);
                std::vector<http::testing::RecordedRequest> requests = server.requests();
                ASSERT_EQ(requests.size(), 1u);
                bodies.push_back(requests[0].body);
                // For the probe the check goes to the recordset behind it; for the other ways
                // inner is empty and the recordset itself is asked.
                EXPECT_TRUE(at_eof(w.inner ? w.inner.get() : w.rs.get()));
            }
            // Five records, and the document as the interfaces give it.
            std::size_t records = 0;
            // Counts the closing tags of the record element. The search goes on one character
            // after each hit, as starting at the hit itself would find the same tag without end.
            for (std::size_t at = 0;
                 (at = bodies[0].find("</" + automation::to_utf8(o.layout->record) + ">", at)) !=
                 std::string::npos;
                 ++at)
                ++records;
            EXPECT_EQ(records, rows.size());
            for (std::size_t k = 1; k < bodies.size(); ++k)
                EXPECT_EQ(bodies[k], bodies[0]) << ways[k].name;
            // Guards the comparison itself. Had the probe's rows been read directly, the reference
            // body would come from the same path as the others and prove nothing.
            EXPECT_GE(probed.log->value, 1) << "the probe was read through Field.Value";
        }
    }
}

// ---- Null ---------------------------------------------------------------------------------

TEST_F(UploadTest, NullInAReadColumnFailsOnItsRowAndSendsNothing) {
    for (const ReadOrder& o : read_orders()) {
        std::vector<LONG> distinct;
        // Keeps each column once and drops the two joined ones, where Null is allowed. For
        // customers that leaves 0, 1, 2, 6, 7, 8, 9, 11 and 12.
        for (LONG c : o.positions)
            if (std::find(distinct.begin(), distinct.end(), c) == distinct.end() &&
                std::find(o.joined.begin(), o.joined.end(), c) == o.joined.end())
                distinct.push_back(c);
        for (LONG null_column : distinct) {
            SCOPED_TRACE(std::string(o.name) + ", Null in column " + std::to_string(null_column));
            std::vector<Row> rows = {text_row(0, o.columns), text_row(1, o.columns),
                                     text_row(2, o.columns)};
            // The Null is in the middle row, so the first row passes completely and the third must
            // not be reached.
            rows[1][null_column] = null();
            Probed p = probe(make_recordset(o.columns, rows));

            std::optional<automation::Error> e = error_of([&] { run(*o.layout, p.probe.get()); });

            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(e->hr(), kInvalidUseOfNull);
            EXPECT_EQ(server.request_count(), 0u);
            // The walk stopped on the second row, at the first read of the Null column.
            EXPECT_EQ(p.log->move_next, 1);
            // Picks a column that still holds text, so that its value r1c0 or r1c1 shows which row
            // the recordset stands on.
            const LONG other = null_column == 0 ? 1 : 0;
            EXPECT_EQ(bstr_text(current_value(p.inner.get(), other)),
                      automation::from_utf8("r1c" + std::to_string(other)));
            // Drops the reads of the first row, one per entry in positions, and keeps those of the
            // second.
            std::vector<LONG> second_row(
                p.log->item_positions.begin() + static_cast<std::ptrdiff_t>(o.positions.size()),
                p.log->item_positions.end());
            // The expected reads end with the first visit to the Null column. With Null in column
            // 1 the prices give 0, 0, 1; with Null in column 0 they give a single 0, since the
            // second read of that column is not reached.
            std::vector<LONG> expected(
                o.positions.begin(),
                std::find(o.positions.begin(), o.positions.end(), null_column) + 1);
            EXPECT_EQ(second_row, expected);
        }
    }
}

// A customer row of texts, with the two parts of ADDRESS2 and Null in the two
// columns that are never read.
std::vector<Row> customer_with_address(Variant street, Variant town) {
    // Gives all 13 columns in order. The Null values at positions 5 and 10 would end the upload
    // with an error if the walk read them.
    return {{text(u"C1"), text(u"N"), text(u"A1"), std::move(street), std::move(town), null(),
             text(u"P"), text(u"M"), text(u"V"), text(u"L"), null(), text(u"R"), text(u"PL")}};
}

std::string customer_body(std::string_view address2) {
    // The address goes into the body as it is given, without escaping, so callers have to pass
    // text that needs none.
    return "<REQUEST><CUSTOMER><CUSTID>C1</CUSTID><NAME>N</NAME><ADDRESS1>A1</ADDRESS1>"
           "<ADDRESS2>" +
           std::string(address2) +
           "</ADDRESS2><PHONE>P</PHONE><MOB>M</MOB><EMAIL>NA</EMAIL><VAT>V</VAT><CST>NA</CST>"
           "<CREDITLIMIT>L</CREDITLIMIT><ROUTE>R</ROUTE><PRICELEVEL>PL</PRICELEVEL>"
           "<MERCH>M-1</MERCH><COMP>ACME &amp; Co</COMP><BAL>0</BAL></CUSTOMER></REQUEST>\r\n";
}

TEST_F(UploadTest, AddressTwoJoinsWithABlankAndTakesNullAsEmpty) {
    struct Case {
        const char* name;
        Variant street, town;
        const char* address2;
    };
    // The blank is written whatever the two parts hold, so two Null values give one blank and not
    // an empty text, and it is not trimmed at either end.
    const Case cases[] = {
        {"both given", text(u"12 Main"), text(u"Pune"), "12 Main Pune"},
        {"street Null", null(), text(u"Pune"), " Pune"},
        {"both Null", null(), null(), " "},
        {"town Null", text(u"12 Main"), null(), "12 Main "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server;
        session.serverurl = automation::from_utf8(server.url("/"));
        server.enqueue(Reply::ok(kCount7));
        ComPtr<_Recordset> rs = make_recordset(13, customer_with_address(c.street, c.town));

        // The mode has no effect here, because a recordset is passed.
        EXPECT_EQ(run(kCustomers, rs.get(), MissingRecordset::stand_in_closed), 7);

        std::vector<http::testing::RecordedRequest> requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].body, customer_body(c.address2));
    }
}

// ---- Too few columns ---------------------------------------------------------------------

TEST_F(UploadTest, TooFewColumnsFailOnTheFirstRowAtTheMissingColumn) {
    for (const ReadOrder& o : read_orders()) {
        SCOPED_TRACE(std::string(o.name) + " with " + std::to_string(o.columns - 1) + " columns");
        // Takes away the last column, which is also the last one the layout reads. Stock keeps
        // columns 0 to 6 and fails when it asks for column 7.
        const std::size_t columns = o.columns - 1;
        Probed p = probe(make_recordset(columns, {text_row(0, columns), text_row(1, columns)}));

        std::optional<automation::Error> e = error_of([&] { run(*o.layout, p.probe.get()); });

        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->hr(), kItemNotFound);
        EXPECT_EQ(server.request_count(), 0u);
        EXPECT_EQ(p.log->move_next, 0);
        ASSERT_FALSE(p.log->item_positions.empty());
        // Positions start at 0, so the missing column's position equals the number of columns that
        // are left.
        EXPECT_EQ(p.log->item_positions.back(), static_cast<LONG>(columns));
    }
}

// ---- The reply count --------------------------------------------------------------------------

TEST_F(UploadTest, ConvertsTheReplyCountToASixteenBitInteger) {
    struct Case {
        const char* name;
        Reply reply;
        SHORT result;
        // When an error is expected, the result field of the case is not looked at.
        HRESULT error;  // S_OK: no error, the result counts
    };
    auto count = [](const std::string& text) {
        return Reply::ok("<REPLY><COUNT>" + text + "</COUNT></REPLY>");
    };
    // A half goes to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. A reply that does not
    // parse gives 0 without an error, while one that parses but has no COUNT is an error; the name
    // is matched with its case. A status of 500 does not matter as long as the body can be read.
    const Case cases[] = {
        {"whole number", count("7"), 7, S_OK},
        {"negative", count("-5"), -5, S_OK},
        {"half rounds down to even", count("2.5"), 2, S_OK},
        {"half rounds up to even", count("3.5"), 4, S_OK},
        {"blanks around", count(" 12 "), 12, S_OK},
        {"largest", count("32767"), 32767, S_OK},
        {"empty", count(""), 0, kTypeMismatch},
        {"not a number", count("abc"), 0, kTypeMismatch},
        {"out of range", count("40000"), 0, kOverflow},
        // As the platform reads the count: thousands grouped, padding trimmed.
        {"grouped thousands", count("1,000"), 1000, S_OK},
        {"grouped and padded", count("\n  1,000\n"), 1000, S_OK},
        {"grouped out of range", count("40,000"), 0, kOverflow},
        {"trailing minus", count("5-"), -5, S_OK},
        {"two numbers", count("1 000"), 0, kTypeMismatch},
        {"nested, first in document order",
         Reply::ok("<R><A><B><COUNT>9</COUNT></B></A><COUNT>8</COUNT></R>"), 9, S_OK},
        {"no COUNT", Reply::ok("<REPLY><count>7</count></REPLY>"), 0, kObjectNotSet},
        {"not XML", Reply::ok("<REPLY><COUNT>7</COUNT>"), 0, S_OK},
        {"empty body", Reply::ok(""), 0, S_OK},
        {"error status",
         Reply::with_status(500, "Internal Server Error", "<REPLY><COUNT>3</COUNT></REPLY>"), 3,
         S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server;
        session.serverurl = automation::from_utf8(server.url("/"));
        server.enqueue(c.reply);
        ComPtr<_Recordset> rs = make_recordset(8, {text_row(0, 8)});

        // Starts at a value that none of the cases expects, so an upload that ends without setting
        // it cannot pass for one that returned 0.
        SHORT result = -1;
        std::optional<automation::Error> e = error_of([&] { result = run(kStock, rs.get()); });

        if (c.error == S_OK) {
            EXPECT_FALSE(e.has_value()) << (e ? e->what() : "");
            EXPECT_EQ(result, c.result);
        } else {
            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(e->hr(), c.error);
        }
        EXPECT_EQ(server.request_count(), 1u);  // sent in every case, failing ones included
        // The rows have all been walked by the time the reply is read, so an error in the count
        // does not leave the recordset on an earlier row.
        EXPECT_TRUE(at_eof(rs.get()));
    }
}

// ---- The login gate and the missing recordset ---------------------------------------------

TEST_F(UploadTest, OnlyTheAutomationTrueValuePassesTheLoginGate) {
    struct Case {
        const char* name;
        VARIANT_BOOL loggedin;
        bool sends;
    };
    // The value 1 would be true in C++ but is not the automation value for true, which is -1, so
    // it must not pass.
    const Case cases[] = {
        {"false", VARIANT_FALSE, false},
        {"one", 1, false},
        {"true", VARIANT_TRUE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server;
        session.serverurl = automation::from_utf8(server.url("/"));
        session.loggedin = c.loggedin;
        // A reply is queued in every case, so a request that got past the gate by mistake would be
        // answered and return 7 instead of 0.
        server.enqueue(Reply::ok(kCount7));
        Probed p = probe(make_recordset(8, {text_row(0, 8), text_row(1, 8)}));

        EXPECT_EQ(run(kStock, p.probe.get()), c.sends ? 7 : 0);

        EXPECT_EQ(server.request_count(), c.sends ? 1u : 0u);
        if (c.sends) {
            EXPECT_TRUE(at_eof(p.inner.get()));
        } else {
            EXPECT_EQ(p.log->reads(), 0);  // neither read nor moved
            // Still the text of the first row, so the recordset stands where it did before the
            // call.
            EXPECT_EQ(bstr_text(current_value(p.inner.get(), 0)), u"r0c0");
        }
    }
}

TEST_F(UploadTest, AMissingOrClosedRecordsetFailsAsItsModeSaysAndSendsNothing) {
    struct Case {
        const char* name;
        MissingRecordset missing;
        bool closed_instead;  // a recordset passed, never opened
        VARIANT_BOOL loggedin;
        HRESULT error;  // S_OK: result 0 without an error
    };
    // The mode decides the error only when no recordset is passed. A closed one that is passed
    // fails with 3704 in both modes, and without a login nothing fails, as the gate comes before
    // the recordset is looked at.
    const Case cases[] = {
        {"none, stand-in", MissingRecordset::stand_in_closed, false, VARIANT_TRUE, kObjectClosed},
        {"none, not set", MissingRecordset::object_not_set, false, VARIANT_TRUE, kObjectNotSet},
        {"closed, stand-in mode", MissingRecordset::stand_in_closed, true, VARIANT_TRUE,
         kObjectClosed},
        {"closed, not-set mode", MissingRecordset::object_not_set, true, VARIANT_TRUE,
         kObjectClosed},
        {"none, stand-in, logged out", MissingRecordset::stand_in_closed, false, VARIANT_FALSE,
         S_OK},
        {"none, not set, logged out", MissingRecordset::object_not_set, false, VARIANT_FALSE, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session.loggedin = c.loggedin;
        // Stays null unless the case asks for a closed recordset, and null is what the upload
        // takes as a missing one.
        ComPtr<_Recordset> closed;
        if (c.closed_instead) ok(recordset::create_recordset(closed.put()));

        SHORT result = -1;
        std::optional<automation::Error> e =
            error_of([&] { result = run(kCustomers, closed.get(), c.missing); });

        if (c.error == S_OK) {
            EXPECT_FALSE(e.has_value());
            EXPECT_EQ(result, 0);
        } else {
            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(e->hr(), c.error);
        }
        // The fixture's server serves all the cases, so its count has to stay at 0 from the first
        // to the last.
        EXPECT_EQ(server.request_count(), 0u);
    }
}

// ---- A host recordset that fails -----------------------------------------------------------

TEST_F(UploadTest, AFailingHostRecordsetEndsTheCallWithItsError) {
    // Differs from the constants at the top of the file, so an error that the walk raises itself,
    // such as object not set, would not match it.
    constexpr HRESULT kHostError = make_hresult(0x80040E14);
    struct Case {
        const char* name;
        Call fail;
        int at;
        int move_next_after;  // MoveNext calls that went through
    };
    // Stock reads eight values per row, so the tenth Value is the second column of the second row,
    // after one MoveNext. The second EOF also comes after one MoveNext, and the third Fields.Item
    // is still on the first row.
    const Case cases[] = {
        {"first EOF", Call::eof, 1, 0},
        {"EOF after the first row", Call::eof, 2, 1},
        {"Fields", Call::fields, 1, 0},
        {"Fields.Item", Call::item, 3, 0},
        {"Value on the second row", Call::value, 10, 1},
        {"first MoveNext", Call::move_next, 1, 0},
        {"second MoveNext", Call::move_next, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Probed p = probe(make_recordset(8, {text_row(0, 8), text_row(1, 8), text_row(2, 8)}));
        // The failure is planted after the rows have been filled through the inner recordset, so
        // the numbers count the calls of the walk alone.
        p.log->fail = c.fail;
        p.log->fail_at = c.at;
        p.log->fail_hr = kHostError;
        p.log->fail_description = u"the host's cursor went away";

        std::optional<automation::Error> e = error_of([&] { run(kStock, p.probe.get()); });

        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->hr(), kHostError);
        EXPECT_EQ(e->description(), u"the host's cursor went away");
        EXPECT_EQ(server.request_count(), 0u);
        // The log also counts the MoveNext that failed, hence the one added for those cases: when
        // the second fails, one went through and the counter is 2.
        EXPECT_EQ(p.log->move_next, c.move_next_after + (c.fail == Call::move_next ? 1 : 0));
    }
}

}  // namespace
}  // namespace upload
