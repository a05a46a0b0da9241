// One download call, written once for both kinds (kinds.cc holds what differs).
#include "download/download.h"

#include "automation/error.h"
#include "exchange/exchange.h"

namespace download {

namespace {

// REQUEST > <request element> > MERCH, COMPANY, each element appended right after
// it is created and a leaf's text set right after it is appended.
void build_request(xml::Document& doc, const Kind& kind, const exchange::Session& session) {
    xml::Node request = doc.create_element(u"REQUEST");
    doc.append_child(request);
    xml::Node what = doc.create_element(kind.request_element);
    request.append_child(what);
    xml::Node merch = doc.create_element(u"MERCH");
    what.append_child(merch);
    merch.set_text(session.strmerchant);
    xml::Node company = doc.create_element(u"COMPANY");
    what.append_child(company);
    company.set_text(session.strCompany);
}

}  // namespace

automation::ComPtr<recordset::_Recordset> run(const Kind& kind, exchange::Session& session,
                                              const RecordsetFactory& create) {
    automation::ComPtr<recordset::_Recordset>
        result;  // no recordset until the conversion gives one
    VARIANT_BOOL& flag = session.*kind.flag;

    if (kind.clear_flag_before_gate) flag = VARIANT_FALSE;
    if (!session.logged_in()) return result;
    if (!kind.clear_flag_before_gate) flag = VARIANT_FALSE;

    xml::Document request;
    build_request(request, kind, session);
    const std::u16string url = exchange::download_url(session.serverurl, session.strmerchant,
                                                      kind.query_head, session.strCompany);
    exchange::Reply reply = exchange::run(request, url, session.http);

    // The diagnostic copy of every reply, an unparsed one too (as an empty file).
    // The server hands the records out once, so a copy that cannot be written
    // (disk full, no permission) must not cost the caller the records: the
    // call goes on as if it had been written.
    if (!kind.diagnostic_file.empty()) {
        try {
            reply.document->save(kind.diagnostic_file);
        } catch (const automation::Error&) {
        }
    }
    if (!reply.parsed) return result;
    if (reply.document->get_elements_by_tag_name(kind.counted_element).length() <= 0) return result;

    // Set before the conversion runs, and left set if the conversion fails.
    flag = VARIANT_TRUE;
    result = to_recordset(*reply.document, create);
    return result;
}

}  // namespace download
