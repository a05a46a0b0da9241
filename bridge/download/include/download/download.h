// The order and payment downloads, and the reply-to-recordset conversion.
//
// Thread-safety: a call touches only its arguments (and, for orders, the
// diagnostic file); one session is used by one thread at a time.
#pragma once

#include <functional>
#include <string_view>

#include "automation/raii.h"
#include "exchange/session.h"
#include "recordset/recordset.h"
#include "xml/document.h"

namespace download {

// What tells the two downloads apart, as data.
struct Kind {
    std::u16string_view request_element;  // "GETORDERS" / "GETPAYMENTS"
    std::u16string_view
        query_head;  // "?type=svchdll&mode=dll&comp=" / "?type=pvchdll&mode=dll&comp="
    std::u16string_view counted_element;    // "ORDER" / "PAYMENT"
    VARIANT_BOOL exchange::Session::*flag;  // hasOrder / hasPayment
    bool clear_flag_before_gate;            // orders: on every call; payments: only once logged in
    std::u16string_view diagnostic_file;    // "C:\xml.xml" for orders; empty: none
};

extern const Kind kOrders;
extern const Kind kPayments;

// Where the conversion gets its new, closed recordset: empty (the default) for
// the recordset service's own, filled through its bulk loader; or any other
// factory (a test's own that fails a chosen call), whose recordset is filled
// through its interfaces. Same contract as create_recordset: S_OK and a new
// reference in *out, or a failed HRESULT.
using RecordsetFactory = std::function<HRESULT(recordset::_Recordset** out)>;

// How a reply becomes the result. `streamed`: parsed while it arrives, the
// recordset and the diagnostic copy made from the parser's events, no tree and
// no copy of the reply held (only into the recordset service's own recordset:
// with a factory given the reply goes the tree's way). `tree`: the whole
// reply parsed into a document, then saved and converted; kept as the oracle
// the streamed path is tested against. Both give the same flag, recordset,
// diagnostic file and errors.
enum class Path { streamed, tree };

// One download call, for `kind`'s constants:
//  1. the flag is cleared before the login gate (orders) or after it (payments);
//     only loggedin == VARIANT_TRUE passes; otherwise nothing is built or sent;
//  2. REQUEST > GETORDERS|GETPAYMENTS > MERCH (strmerchant), COMPANY (strCompany)
//     is posted to exchange::download_url(serverurl, strmerchant, query head, strCompany);
//  3. orders: the reply document is saved to kind.diagnostic_file (mapped by the
//     drive setting) whether or not it parsed; a failed save is ignored (the
//     copy is diagnostic, and the server hands the records out only once);
//     streamed, it is written as the reply arrives and put in place at its end;
//     through the tree, the save runs on a second thread beside steps 4 and 5
//     and is joined before the call returns; running out of memory in it ends
//     the call as if it had come first (flag false, no recordset);
//  4. no recordset unless the reply parsed and holds at least one counted element
//     (exact name, any depth);
//  5. then the flag is set true and the conversion runs.
// Returns the new recordset (owned by the caller, reference count 1) or an empty
// ComPtr for "no recordset". Throws the automation::Error of whichever step fails;
// the flag keeps the value it had at that moment (true once the conversion has begun).
automation::ComPtr<recordset::_Recordset> run(const Kind& kind, exchange::Session& session,
                                              const RecordsetFactory& create = {},
                                              Path path = Path::streamed);

// The reply-to-recordset conversion: one record per child node of the document
// element, one adVarChar(300) nullable column per distinct field node name in
// first-met order (names compared exactly); a field node's value is its text, the
// last of a name in a record wins, a column without a field node in a record is Null.
// Returns the recordset open and on its first record, reference count 1, owned by
// the caller. Reads only `reply`. Throws the first error of the XML, dictionary or
// recordset service; nothing built so far survives it.
automation::ComPtr<recordset::_Recordset> to_recordset(const xml::Document& reply,
                                                       const RecordsetFactory& create = {});

}  // namespace download
