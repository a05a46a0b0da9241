/*
 * Passes each call to the Bridge object and sends its HRESULT through check(), which throws on
 * failure, so that a returned value means the call itself worked.
 */
#include "session/session.h"

#include "automation/text.h"
#include "common/failure.h"

namespace host {

using automation::Bstr;
using automation::ComPtr;

bool Session::login(const Connection& c, const std::string& password) {
    Bstr user(automation::from_utf8(c.user)), pass(automation::from_utf8(password)),
        merchant(automation::from_utf8(c.merchant)), url(automation::from_utf8(c.url)),
        company(automation::from_utf8(c.company));
    // Login takes the address of each string; the Bstr objects above keep ownership and must
    // outlive the call.
    BSTR u = user.get(), p = pass.get(), m = merchant.get(), l = url.get(), k = company.get();
    VARIANT_BOOL ok = VARIANT_FALSE;
    check(bridge_->Login(&u, &p, &m, &l, &k, &ok), "Login");
    // False means the exchange worked but the login was refused.
    return ok == VARIANT_TRUE;
}

SHORT Session::push(const PushKind& kind, recordset::_Recordset* rs) {
    SHORT count = 0;
    check(kind.sync(bridge_.get(), rs, &count), std::string(kind.method));
    return count;
}

ComPtr<recordset::_Recordset> Session::pull(const PullKind& kind) {
    ComPtr<recordset::_Recordset> rs;
    check(kind.get(bridge_.get(), rs.put()), std::string(kind.method));
    return rs;
}

}  // namespace host
