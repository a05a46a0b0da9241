// The state of one Bridge object, as the data methods read and write it: the six
// public fields, and the way the object obtains its HTTP request objects.
#pragma once

#include <string>

#include "automation/com.h"
#include "http/request.h"

namespace exchange {

struct Session {
    VARIANT_BOOL loggedin = VARIANT_FALSE;
    std::u16string strmerchant;
    std::u16string strCompany;
    std::u16string serverurl;
    VARIANT_BOOL hasOrder = VARIANT_FALSE;
    VARIANT_BOOL hasPayment = VARIANT_FALSE;

    // Where request objects come from: the real HTTP service, or a test's own.
    http::RequestFactory http = http::default_request_factory();

    // The gate of every data method: only the automation true value (-1) counts.
    bool logged_in() const { return loggedin == VARIANT_TRUE; }
};

}  // namespace exchange
