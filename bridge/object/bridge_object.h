// The class Bridge: one object's state (the six fields) behind _Bridge.
// Each vtable slot is a guard around the logic of its member; nothing escapes
// as an exception, and a failure leaves its description in the thread's error info.
#pragma once

#include <atomic>

#include "automation/dispatch.h"
#include "exchange/session.h"
#include "orlivex/bridge.h"

namespace orlivex {

class Bridge final : public _Bridge, public ISupportErrorInfo {
  public:
    Bridge();
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // For tests that link the logic directly: the request objects' source.
    exchange::Session& session() { return session_; }

    // IUnknown
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // IDispatch
    HRESULT GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                          DISPID* ids) override;
    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excep, UINT* arg_err) override;
    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;
    // _Bridge
    HRESULT get_loggedin(VARIANT_BOOL* value) override;
    HRESULT put_loggedin(VARIANT_BOOL value) override;
    HRESULT get_strmerchant(BSTR* value) override;
    HRESULT put_strmerchant(BSTR value) override;
    HRESULT get_strCompany(BSTR* value) override;
    HRESULT put_strCompany(BSTR value) override;
    HRESULT get_serverurl(BSTR* value) override;
    HRESULT put_serverurl(BSTR value) override;
    HRESULT get_hasOrder(VARIANT_BOOL* value) override;
    HRESULT put_hasOrder(VARIANT_BOOL value) override;
    HRESULT get_hasPayment(VARIANT_BOOL* value) override;
    HRESULT put_hasPayment(VARIANT_BOOL value) override;
    HRESULT Login(BSTR* user, BSTR* password, BSTR* merchantid, BSTR* url, BSTR* Company,
                  VARIANT_BOOL* result) override;
    HRESULT SyncCustomers(_Recordset* Customers, SHORT* result) override;
    HRESULT SyncStock(_Recordset** rsStock, SHORT* result) override;
    HRESULT SyncPrice(_Recordset** rsPrice, SHORT* result) override;
    HRESULT SyncBills(_Recordset** rsBills, SHORT* result) override;
    HRESULT getOrders(_Recordset** result) override;
    HRESULT getPayments(_Recordset** result) override;

  private:
    std::atomic<ULONG> refs_{1};
    exchange::Session session_;
    automation::dispatch::Dispatcher dispatcher_;
};

}  // namespace orlivex
