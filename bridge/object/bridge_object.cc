/*
 * Puts one session behind the COM vtable: property slots copy values in and out of it, while
 * Login, the uploads and the downloads pass the same session on to the code that talks to the
 * server. Bodies that can fail run inside one guard, so checks simply throw and the caller sees an
 * HRESULT. The object starts with one reference, deletes itself when the last is released, and is
 * counted in the module for as long as it lives.
 */
#include "bridge_object.h"

#include "automation/error.h"
#include "automation/raii.h"
#include "download/download.h"
#include "login.h"
#include "member_table.h"
#include "module.h"
#include "upload/upload.h"

namespace orlivex {

namespace {

constexpr std::u16string_view kSource = u"Orlivex.Bridge";

template <class Body>
HRESULT guarded(Body&& body) noexcept {
    return automation::guard(kSource, std::forward<Body>(body));
}

template <class T>
T* require(T* out) {
    if (!out) throw automation::Error(E_POINTER, u"a required out-parameter is null");
    return out;
}

// A null pointer is an error that names the argument, while a null BSTR behind a good pointer
// reads as empty text. The view borrows the caller's characters, so it must not outlive the call.
std::u16string_view text_of(BSTR* arg, std::u16string_view name) {
    if (!arg)
        throw automation::Error(E_POINTER, u"argument '" + std::u16string(name) + u"' is null");
    return automation::bstr_view(*arg);
}

HRESULT get_bool(VARIANT_BOOL field, VARIANT_BOOL* out) {
    return guarded([&] { *require(out) = field; });
}

// Clears the output before allocating, so a failed allocation leaves null there and not a stray
// pointer. After detach() the caller owns the string and frees it.
HRESULT get_string(const std::u16string& field, BSTR* out) {
    return guarded([&] {
        require(out);
        *out = nullptr;
        *out = automation::Bstr(field).detach();
    });
}

HRESULT put_string(std::u16string& field, BSTR value) {
    return guarded([&] { field = automation::bstr_view(value); });
}

}  // namespace

Bridge::Bridge() : dispatcher_(bridge_interface()) { module::object_created(); }
Bridge::~Bridge() { module::object_destroyed(); }

// Both bases bring their own IUnknown, so IUnknown is answered with the _Bridge pointer each time:
// COM compares that address to tell whether two interfaces belong to one object.
HRESULT Bridge::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID__Bridge)
        *ppv = static_cast<_Bridge*>(this);
    else if (riid == IID_ISupportErrorInfo)
        *ppv = static_cast<ISupportErrorInfo*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG Bridge::AddRef() { return ++refs_; }

ULONG Bridge::Release() {
    // The count is kept in a local because refs_ is gone once the object has deleted itself.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
}

HRESULT Bridge::GetTypeInfoCount(UINT* pctinfo) { return dispatcher_.GetTypeInfoCount(pctinfo); }

HRESULT Bridge::GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) {
    return dispatcher_.GetTypeInfo(iTInfo, lcid, ppTInfo);
}

HRESULT Bridge::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) {
    return dispatcher_.GetIDsOfNames(riid, names, count, lcid, ids);
}

HRESULT Bridge::Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                       VARIANT* result, EXCEPINFO* excep, UINT* arg_err) {
    return dispatcher_.Invoke(static_cast<_Bridge*>(this), id, riid, lcid, flags, params, result,
                              excep, arg_err);
}

HRESULT Bridge::InterfaceSupportsErrorInfo(REFIID riid) {
    return riid == IID__Bridge || riid == IID_IDispatch ? S_OK : S_FALSE;
}

HRESULT Bridge::get_loggedin(VARIANT_BOOL* v) { return get_bool(session_.loggedin, v); }
// The value is stored as given: 1 reads back as 1, yet Session::logged_in() compares with -1 and
// so still takes the object for logged out.
HRESULT Bridge::put_loggedin(VARIANT_BOOL v) {
    session_.loggedin = v;
    return S_OK;
}
HRESULT Bridge::get_strmerchant(BSTR* v) { return get_string(session_.strmerchant, v); }
HRESULT Bridge::put_strmerchant(BSTR v) { return put_string(session_.strmerchant, v); }
HRESULT Bridge::get_strCompany(BSTR* v) { return get_string(session_.strCompany, v); }
HRESULT Bridge::put_strCompany(BSTR v) { return put_string(session_.strCompany, v); }
HRESULT Bridge::get_serverurl(BSTR* v) { return get_string(session_.serverurl, v); }
HRESULT Bridge::put_serverurl(BSTR v) { return put_string(session_.serverurl, v); }
HRESULT Bridge::get_hasOrder(VARIANT_BOOL* v) { return get_bool(session_.hasOrder, v); }
HRESULT Bridge::put_hasOrder(VARIANT_BOOL v) {
    session_.hasOrder = v;
    return S_OK;
}
HRESULT Bridge::get_hasPayment(VARIANT_BOOL* v) { return get_bool(session_.hasPayment, v); }
HRESULT Bridge::put_hasPayment(VARIANT_BOOL v) {
    session_.hasPayment = v;
    return S_OK;
}

HRESULT Bridge::Login(BSTR* user, BSTR* password, BSTR* merchantid, BSTR* url, BSTR* Company,
                      VARIANT_BOOL* result) {
    // All six pointers are checked before login() can touch the session, and the braces evaluate
    // left to right, so the first null argument is the one reported. When login() throws, *result
    // keeps the caller's value.
    return guarded([&] {
        require(result);
        Credentials c{text_of(user, u"user"), text_of(password, u"password"),
                      text_of(merchantid, u"merchantid"), text_of(url, u"url"),
                      text_of(Company, u"Company")};
        // The caller's strings are only read; copies of them are what the session keeps.
        *result = login(session_, c) ? VARIANT_TRUE : VARIANT_FALSE;
    });
}

HRESULT Bridge::SyncCustomers(_Recordset* Customers, SHORT* result) {
    return guarded([&] {
        // The call's own reference to the host's recordset.
        automation::ComPtr<_Recordset> local(Customers);
        SHORT* out = require(result);
        *out = upload::run(upload::kCustomers, local.get(), session_,
                           upload::MissingRecordset::stand_in_closed);
    });
}

namespace {
// A null pointer and a pointer to a null recordset are treated alike. The result pointer is
// checked first, so a call that cannot return its count uploads nothing.
HRESULT sync_by_reference(const upload::Layout& layout, _Recordset** rs, SHORT* result,
                          const exchange::Session& session) {
    return guarded([&] {
        SHORT* out = require(result);
        *out = upload::run(layout, rs ? *rs : nullptr, session,
                           upload::MissingRecordset::object_not_set);
    });
}

// The output is null before the download starts and stays so if it throws; on success detach()
// passes the reference on to the caller.
HRESULT download_into(const download::Kind& kind, _Recordset** result, exchange::Session& session) {
    return guarded([&] {
        require(result);
        *result = nullptr;
        *result = download::run(kind, session).detach();
    });
}
}  // namespace

HRESULT Bridge::SyncStock(_Recordset** rs, SHORT* result) {
    return sync_by_reference(upload::kStock, rs, result, session_);
}
HRESULT Bridge::SyncPrice(_Recordset** rs, SHORT* result) {
    return sync_by_reference(upload::kPrices, rs, result, session_);
}
HRESULT Bridge::SyncBills(_Recordset** rs, SHORT* result) {
    return sync_by_reference(upload::kBills, rs, result, session_);
}
HRESULT Bridge::getOrders(_Recordset** result) {
    return download_into(download::kOrders, result, session_);
}
HRESULT Bridge::getPayments(_Recordset** result) {
    return download_into(download::kPayments, result, session_);
}

}  // namespace orlivex
