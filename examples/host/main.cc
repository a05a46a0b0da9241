// A small host of the Orlivex library: it creates the object by its
// programmatic identifier, logs in, pushes stock items from a recordset it
// fills itself, and pulls the new orders.
//
//   example_host URL MERCHANT COMPANY USER      (password in ORLIVEX_PASSWORD)
//
// The library must be registered first (`bridge register`). Exit status 0 on
// success, 1 when a call fails or the server refuses the login, 2 on wrong usage.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "automation/oleauto.h"
#include "automation/raii.h"
#include "automation/text.h"
#include "orlivex/bridge.h"
#include "recordset/recordset.h"

namespace {

using automation::Bstr;
using automation::ComPtr;
using automation::Variant;
using recordset::_Recordset;

// Arguments, the password and the output are UTF-8; the library's strings are
// UTF-16. The runtime's conversion pair replaces a sequence that is not UTF-8.
std::u16string u16(std::string_view s) { return automation::from_utf8(s); }
std::string u8(std::u16string_view s) { return automation::to_utf8(s); }

// Prints the failed call with the thread's error description and HRESULT.
bool failed(HRESULT hr, const char* what) {
    // SUCCEEDED accepts every non-negative HRESULT, S_FALSE included. The result is true on
    // failure, so callers can write `if (failed(...)) return 1;`.
    if (SUCCEEDED(hr)) return false;
    std::string description;
    ComPtr<IErrorInfo> info;
    // GetErrorInfo answers S_FALSE, itself a success code, when the thread has no error object,
    // hence the exact comparison with S_OK. It also clears the object from the thread, so the
    // description can be fetched once. Without one, the message shows an empty description.
    if (GetErrorInfo(0, info.put()) == S_OK && info) {
        Bstr text;
        info->GetDescription(text.put());
        description = u8(text.view());
    }
    std::fprintf(stderr, "example_host: %s failed: %s (0x%08X)\n", what, description.c_str(),
                 static_cast<unsigned>(hr));
    return true;
}

// Eight columns, as the stock upload reads them by position.
struct Item {
    const char16_t* icode;
    const char16_t* name;
    const char16_t* make;
    const char16_t* description;
    double mrp;
    double price;
    double tax;
    LONG qty;  // a VT_I4 in the recordset
};
constexpr Item kItems[] = {
    {u"X100", u"Sample soap", u"Acme", u"Bar, 100 g", 45, 42.5, 18, 200},
    {u"X200", u"Sample oil 1 l", u"Acme", u"Sunflower", 180, 171, 5, 36},
};

// Builds the recordset in a fixed order: columns, Open, rows, rewind. The first failing HRESULT is
// returned at once, and rs may then hold a half-built recordset that the caller must not upload.
HRESULT fill_stock(ComPtr<_Recordset>& rs) {
    HRESULT hr = recordset::create_recordset(rs.put());
    if (FAILED(hr)) return hr;
    ComPtr<recordset::Fields> fields;
    if (FAILED(hr = rs->get_Fields(fields.put()))) return hr;
    struct Column {
        const char16_t* name;
        LONG type;
        LONG size;
    };
    // The order here must match the values array below, since rows are filled by position. For the
    // text columns the size is a maximum length in characters; for the numbers it is the width in
    // bytes.
    const Column columns[] = {
        {u"ICODE", recordset::adVarWChar, 20}, {u"NAME", recordset::adVarWChar, 100},
        {u"MAKE", recordset::adVarWChar, 50},  {u"DESC", recordset::adVarWChar, 200},
        {u"MRP", recordset::adDouble, 8},      {u"PRICE", recordset::adDouble, 8},
        {u"TAX", recordset::adDouble, 8},      {u"QTY", recordset::adInteger, 4}};
    for (const Column& c : columns) {
        Bstr name(c.name);
        if (FAILED(hr = fields->Append(name.get(), c.type, c.size, recordset::adFldIsNullable,
                                       Variant::omitted().get())))
            return hr;
    }
    // All arguments are omitted or unspecified because the rows come from this program and not
    // from a connection. ADO takes Append only on a closed recordset, so Open follows the column
    // loop.
    if (FAILED(hr = rs->Open(Variant::omitted().get(), Variant::omitted().get(),
                             recordset::adOpenUnspecified, recordset::adLockUnspecified,
                             recordset::adCmdUnspecified)))
        return hr;
    for (const Item& item : kItems) {
        if (FAILED(hr = rs->AddNew(Variant::omitted().get(), Variant::omitted().get()))) return hr;
        const Variant values[] = {Variant::from(item.icode),  Variant::from(item.name),
                                  Variant::from(item.make),   Variant::from(item.description),
                                  Variant::from_r8(item.mrp), Variant::from_r8(item.price),
                                  Variant::from_r8(item.tax), Variant::from_i4(item.qty)};
        // The bound equals the length of both columns and values, so a new column means changing
        // all three together with Item. For the first item, i = 4 stores 45 in MRP and i = 7
        // stores 200 in QTY.
        for (LONG i = 0; i < 8; ++i) {
            ComPtr<recordset::Field> field;
            if (FAILED(hr = fields->get_Item(Variant::from_i4(i).get(), field.put()))) return hr;
            // No Update call is needed: under ADO rules the next AddNew, or the final MoveFirst,
            // commits the row being edited.
            if (FAILED(hr = field->put_Value(values[i].get()))) return hr;
        }
    }
    // AddNew leaves the cursor on the last row added, so rewind for a reader that starts at the
    // current record.
    return rs->MoveFirst();
}

// Prints each order as "name=value" pairs, one order a line.
HRESULT print_orders(_Recordset* orders) {
    ComPtr<recordset::Fields> fields;
    HRESULT hr = orders->get_Fields(fields.put());
    if (FAILED(hr)) return hr;
    LONG count = 0;
    if (FAILED(hr = fields->get_Count(&count))) return hr;
    for (;;) {
        // The end is tested before any field is read, so an empty recordset prints nothing and
        // gives S_OK. Reading starts at the current record, with no rewind.
        VARIANT_BOOL eof = VARIANT_TRUE;
        if (FAILED(hr = orders->get_EOF(&eof))) return hr;
        if (eof) return S_OK;
        std::string line = "order:";
        for (LONG i = 0; i < count; ++i) {
            ComPtr<recordset::Field> field;
            if (FAILED(hr = fields->get_Item(Variant::from_i4(i).get(), field.put()))) return hr;
            Bstr name;
            Variant value;
            if (FAILED(hr = field->get_Name(name.put())) ||
                FAILED(hr = field->get_Value(value.put())))
                return hr;
            line += " " + u8(name.view()) + "=";
            // Only text is converted. A value of any other type, a number as well as a Null,
            // prints as "(null)", while an empty string prints nothing after the equals sign.
            line +=
                value.vt() == VT_BSTR ? u8(automation::bstr_view(value.get().bstrVal)) : "(null)";
        }
        // Printed only once every field has been read, so a failure midway leaves no partial line.
        std::printf("%s\n", line.c_str());
        if (FAILED(hr = orders->MoveNext())) return hr;
    }
}

int run(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(
            stderr,
            "usage: example_host URL MERCHANT COMPANY USER   (password in ORLIVEX_PASSWORD)\n");
        return 2;
    }
    const char* password = std::getenv("ORLIVEX_PASSWORD");
    // Only an unset variable is refused here; one set to an empty string goes on to Login.
    if (!password) {
        std::fprintf(stderr, "example_host: set ORLIVEX_PASSWORD\n");
        return 2;
    }

    CLSID clsid{};
    if (failed(CLSIDFromProgID(kBridgeProgId, &clsid), "CLSIDFromProgID(Orlivex.Bridge)")) return 1;
    ComPtr<_Bridge> bridge;
    if (failed(
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID__Bridge, bridge.put_void()),
            "CoCreateInstance"))
        return 1;

    // Login takes its strings in another order than the command line gives them. All five have the
    // same type, so the compiler would not notice a swap.
    Bstr user(u16(argv[4])), pass(u16(password)), merchant(u16(argv[2])), url(u16(argv[1])),
        company(u16(argv[3]));
    // Login wants the address of each BSTR. These are plain copies of the pointers; the Bstr
    // objects above still own the strings and must outlive the call.
    BSTR u = user.get(), p = pass.get(), m = merchant.get(), l = url.get(), c = company.get();
    VARIANT_BOOL logged_in = VARIANT_FALSE;
    if (failed(bridge->Login(&u, &p, &m, &l, &c, &logged_in), "Login")) return 1;
    // A refusal arrives as a successful HRESULT with the flag not set, so it needs its own test
    // after the one for a failed call.
    if (logged_in != VARIANT_TRUE) {
        std::fprintf(stderr, "example_host: the server refused the login\n");
        return 1;
    }
    std::printf("logged in\n");

    ComPtr<_Recordset> stock;
    if (failed(fill_stock(stock), "filling the stock recordset")) return 1;
    // A borrowed pointer, needed because SyncStock takes the address of one; stock keeps the
    // reference.
    _Recordset* rs = stock.get();
    SHORT counted = 0;
    if (failed(bridge->SyncStock(&rs, &counted), "SyncStock")) return 1;
    std::printf("stock: sent %zu items, the server counted %d\n", std::size(kItems), counted);

    ComPtr<_Recordset> orders;
    if (failed(bridge->getOrders(orders.put()), "getOrders")) return 1;
    // The call can succeed and still hand back no recordset, which counts as success with nothing
    // to print.
    if (!orders) {
        std::printf("no orders\n");
        return 0;
    }
    return failed(print_orders(orders.get()), "reading the orders") ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    CoInitialize(nullptr);
    // The work sits in its own function so that its smart pointers and strings are released on
    // every return path before CoUninitialize ends COM on this thread.
    const int rc = run(argc, argv);
    CoUninitialize();
    return rc;
}
