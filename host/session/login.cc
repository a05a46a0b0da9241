#include "session/login.h"

#include "automation/error.h"
#include "common/failure.h"
#include "session/retry.h"

namespace host {

namespace {

constexpr HRESULT kObjectNotSet =
    automation::hresult_from_error_number(automation::errors::kObjectNotSet);

}  // namespace

void login(Console& c, Run& run) {
    Connection conn = run.settings.connection;
    conn.url = run.url();
    c.progress("logging in to " + shown_url(run.settings.connection.url) + " ...");
    bool accepted = false;
    try {
        accepted = with_retries(c, run.settings.retry, "login",
                                [&] { return run.session->login(conn, run.password); });
    } catch (const Failure& f) {
        if (f.hr() == kObjectNotSet)
            throw run_error(
                "Login: the server's reply is not a login reply (it holds no COUNT "
                "element); is " +
                    shown_url(run.settings.connection.url) + " the shop's server?",
                f.hr());
        throw;
    }
    if (!accepted)
        throw run_error("the server refused the login of user '" + conn.user + "' for merchant '" +
                        conn.merchant +
                        "': its reply held no COUNT of 1, or was not XML (check the user, the "
                        "password and the merchant id)");
}

}  // namespace host
