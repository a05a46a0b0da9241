// What the tests of libbridge.so through its binary interface share: loading
// the library with dlopen, creating objects from its class factory, reading
// the thread's error info and a recordset's values, and a host recordset to upload.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "automation/oleauto.h"
#include "automation/raii.h"
#include "automation/text.h"
#include "orlivex/bridge.h"
#include "recordset/recordset.h"

namespace abi_test {

// Sanitizer builds run the largest rows smaller (the same code paths, without
// minutes of the sanitizers' bookkeeping); every other build runs them at full size.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

inline std::string u8(std::u16string_view s) { return automation::to_utf8(s); }
inline std::u16string u16(std::string_view s) { return automation::from_utf8(s); }

// libbridge.so, loaded once for the test process (null when it cannot be loaded).
inline void* library_handle() {
    static void* handle = dlopen(ORLIVEX_BRIDGE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

inline PFN_DllGetClassObject get_class_object() {
    void* h = library_handle();
    return h ? reinterpret_cast<PFN_DllGetClassObject>(dlsym(h, "DllGetClassObject")) : nullptr;
}

// A new Bridge from the library's class factory; empty when any step fails.
inline automation::ComPtr<_Bridge> create_bridge() {
    automation::ComPtr<_Bridge> bridge;
    automation::ComPtr<IClassFactory> factory;
    auto get = get_class_object();
    if (!get || get(CLSID_Bridge, IID_IClassFactory, factory.put_void()) != S_OK) return bridge;
    factory->CreateInstance(nullptr, IID__Bridge, bridge.put_void());
    return bridge;
}

// The three calls the suites drive a server with, and which of them a request (anything with the
// path it asked for as `target`) belongs to.
enum class Op { login, upload, download };
inline const char* op_name(Op op) {
    return op == Op::login ? "Login" : op == Op::upload ? "SyncCustomers" : "getOrders";
}
template <class Request>
Op op_of(const Request& r) {
    if (r.target.find("/api/xml/login/") != std::string::npos) return Op::login;
    if (r.target.find("/api/xml/upload/") != std::string::npos) return Op::upload;
    return Op::download;
}

// Login with these texts, each passed by reference as declared: its HRESULT, and in *result
// its Boolean. `url` is UTF-8.
inline HRESULT login(_Bridge* bridge, std::u16string_view user, std::u16string_view password,
                     std::u16string_view merchant, const std::string& url,
                     std::u16string_view company, VARIANT_BOOL* result) {
    automation::Bstr u(user), p(password), m(merchant), l(u16(url)), c(company);
    BSTR a = u.get(), b = p.get(), d = m.get(), e = l.get(), f = c.get();
    return bridge->Login(&a, &b, &d, &e, &f, result);
}

// What a login to `url` as merchant M1 of company ACME leaves, set without one.
inline void set_logged_in(_Bridge* bridge, const std::string& url) {
    automation::Bstr l(u16(url)), m(u"M1"), c(u"ACME");
    bridge->put_serverurl(l.get());
    bridge->put_strmerchant(m.get());
    bridge->put_strCompany(c.get());
    bridge->put_loggedin(VARIANT_TRUE);
}

// The thread's error description after a failed call (and the error info is consumed).
inline std::string last_error_description() {
    automation::ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) != S_OK || !info) return {};
    automation::Bstr text;
    info->GetDescription(text.put());
    return u8(text.view());
}

// The text of `column` in the recordset's current row, "<null>" for a value that
// is not text, or a marker naming the step that failed.
inline std::string field_text(orlivex::_Recordset* rs, std::u16string_view column) {
    automation::ComPtr<recordset::Fields> fields;
    if (rs->get_Fields(fields.put()) != S_OK) return "<no fields>";
    automation::ComPtr<recordset::Field> field;
    automation::Variant index = automation::Variant::from(column);
    if (fields->get_Item(index.get(), field.put()) != S_OK) return "<no column>";
    automation::Variant value;
    if (field->get_Value(value.put()) != S_OK) return "<no value>";
    if (value.vt() != VT_BSTR) return "<null>";
    return u8(automation::bstr_view(value.get().bstrVal));
}

// A host recordset of 13 text columns C0 to C12, as an upload of customers reads them, with
// `rows` rows: the text of row r, column c is value(r, c). Open on its first row.
template <class Value>
automation::ComPtr<orlivex::_Recordset> customers(int rows, const Value& value) {
    automation::ComPtr<orlivex::_Recordset> rs;
    EXPECT_EQ(recordset::create_recordset(rs.put()), S_OK);
    if (!rs) return rs;
    automation::ComPtr<recordset::Fields> fields;
    rs->get_Fields(fields.put());
    automation::Variant none;
    for (int c = 0; c < 13; ++c) {
        automation::Bstr name(u16("C" + std::to_string(c)));
        fields->Append(name.get(), recordset::adVarWChar, 50, recordset::adFldIsNullable,
                       none.get());
    }
    rs->Open(none.get(), none.get(), -1, -1, -1);
    for (int r = 0; r < rows; ++r) {
        rs->AddNew(none.get(), none.get());
        for (int c = 0; c < 13; ++c) {
            automation::ComPtr<recordset::Field> field;
            automation::Variant index = automation::Variant::from_i4(c);
            fields->get_Item(index.get(), field.put());
            automation::Variant text = automation::Variant::from(value(r, c));
            EXPECT_EQ(field->put_Value(text.get()), S_OK);
        }
    }
    rs->MoveFirst();
    return rs;
}

}  // namespace abi_test
