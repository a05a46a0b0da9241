// One download call, written once for both kinds (kinds.cc holds what differs).
#include "download/download.h"

#include <exception>
#include <future>
#include <system_error>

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

// The diagnostic copy of a reply, written on a second thread while the calling
// thread judges and converts the reply (both only read the document), so the
// call waits for the longer of the two instead of their sum. The outcome is
// that of saving first: failed() waits for the save, and the caller lets its
// error win over anything the conversion did. Without a second thread (none could be
// started) the save runs on the calling thread, in place.
class DiagnosticSave {
  public:
    DiagnosticSave(const xml::Document& reply, std::u16string_view file) {
        if (file.empty()) return;
        try {
            pending_ = std::async(std::launch::async, [&reply, file] { reply.save(file); });
        } catch (const std::system_error&) {
            reply.save(file);
        }
    }
    // Waits for the save; true when it failed.
    bool failed() {
        if (!pending_.valid()) return false;
        pending_.wait();
        try {
            pending_.get();
            return false;
        } catch (...) {
            error_ = std::current_exception();
            return true;
        }
    }
    [[noreturn]] void rethrow() { std::rethrow_exception(error_); }

  private:
    std::future<void> pending_;  // its destructor waits for a save still running
    std::exception_ptr error_;
};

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

    // The diagnostic copy of every reply, an unparsed one too (as an empty
    // file). A failed save ends the call with its error, as if it had come
    // first: the flag stays cleared and no recordset is returned, whatever the
    // conversion running beside it did.
    DiagnosticSave save(*reply.document, kind.diagnostic_file);

    try {
        if (reply.parsed &&
            reply.document->get_elements_by_tag_name(kind.counted_element).length() > 0) {
            // Set before the conversion runs, and left set if the conversion fails.
            flag = VARIANT_TRUE;
            result = to_recordset(*reply.document, create);
        }
    } catch (...) {
        if (save.failed()) {
            flag = VARIANT_FALSE;
            save.rethrow();
        }
        throw;
    }
    if (save.failed()) {
        flag = VARIANT_FALSE;
        result.reset();
        save.rethrow();
    }
    return result;
}

}  // namespace download
