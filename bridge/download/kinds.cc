// The two downloads differ only in these constants; the procedure in download.cc
// walks whichever one it is given.
#include "download/download.h"

namespace download {

constinit const Kind kOrders{
    .request_element = u"GETORDERS",
    .query_head = u"?type=svchdll&mode=dll&comp=",
    .counted_element = u"ORDER",
    .flag = &exchange::Session::hasOrder,
    .clear_flag_before_gate = true,  // on every call, logged in or not
    .diagnostic_file = u"C:\\xml.xml",
};

constinit const Kind kPayments{
    .request_element = u"GETPAYMENTS",
    .query_head = u"?type=pvchdll&mode=dll&comp=",
    .counted_element = u"PAYMENT",
    .flag = &exchange::Session::hasPayment,
    .clear_flag_before_gate = false,  // only once the login gate has let the call through
    .diagnostic_file = {},            // none
};

}  // namespace download
