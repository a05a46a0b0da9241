// One download call, written once for both kinds (kinds.cc holds what differs).
#include "download/download.h"

#include <exception>
#include <system_error>
#include <thread>

#include "automation/error.h"
#include "exchange/exchange.h"
#include "reply_stream.h"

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

// The diagnostic save of one reply, on a thread of its own from construction
// to finish() (or destruction, which joins too). Without a file name it does
// nothing; when no thread can be started it saves in place.
class DiagnosticCopy {
  public:
    DiagnosticCopy(const xml::Document& reply, std::u16string_view file)
        : reply_(reply), file_(file) {
        if (file_.empty()) return;
        try {
            thread_ = std::thread([this] { save(); });
        } catch (const std::system_error&) {
            save();
        }
    }
    ~DiagnosticCopy() { finish(); }
    DiagnosticCopy(const DiagnosticCopy&) = delete;
    DiagnosticCopy& operator=(const DiagnosticCopy&) = delete;

    // Waits for the save; true when it raised something that must end the call.
    bool finish() {
        if (thread_.joinable()) thread_.join();
        return error_ != nullptr;
    }
    [[noreturn]] void rethrow() { std::rethrow_exception(error_); }

  private:
    void save() noexcept {
        try {
            reply_.save(file_);
        } catch (const automation::Error&) {
            // A copy that cannot be written is given up: the records matter more.
        } catch (...) {
            error_ = std::current_exception();
        }
    }

    const xml::Document& reply_;
    std::u16string_view file_;
    std::thread thread_;
    std::exception_ptr error_;
};

}  // namespace

namespace {

// The reply through its tree: parsed whole, saved, judged and converted.
automation::ComPtr<recordset::_Recordset> run_tree(const Kind& kind, exchange::Session& session,
                                                   const RecordsetFactory& create,
                                                   xml::Document& request,
                                                   const std::u16string& url) {
    automation::ComPtr<recordset::_Recordset> result;
    VARIANT_BOOL& flag = session.*kind.flag;
    exchange::Reply reply = exchange::run(request, url, session.http);

    // The diagnostic copy of every reply, an unparsed one too (as an empty file).
    // The server hands the records out once, so a copy that cannot be written
    // (disk full, no permission) must not cost the caller the records: the
    // call goes on as if it had been written. The copy is written on a second
    // thread while the reply is judged and converted (both only read the reply);
    // that thread is joined before the call returns, on every path, so the call
    // stays synchronous and leaves no thread behind. Anything else the save
    // raises (out of memory) ends the call as it did when the save came first:
    // with the flag still false and no recordset.
    DiagnosticCopy copy(*reply.document, kind.diagnostic_file);
    try {
        if (reply.parsed &&
            reply.document->get_elements_by_tag_name(kind.counted_element).length() > 0) {
            // Set before the conversion runs, and left set if the conversion fails.
            flag = VARIANT_TRUE;
            result = to_recordset(*reply.document, create);
        }
    } catch (...) {
        if (copy.finish()) {
            flag = VARIANT_FALSE;
            copy.rethrow();
        }
        throw;
    }
    if (copy.finish()) {
        flag = VARIANT_FALSE;
        result.reset();
        copy.rethrow();
    }
    return result;
}

// The reply as it arrives (reply_stream.cc): what the tree path gives, without the tree.
automation::ComPtr<recordset::_Recordset> run_streamed(const Kind& kind, exchange::Session& session,
                                                       xml::Document& request,
                                                       const std::u16string& url) {
    ReplyStream stream(kind);
    exchange::run_streaming(request, url, session.http, stream);
    ReplyStream::Outcome outcome = stream.finish();
    if (!outcome.counted) return {};
    // Set as the tree path sets it before its conversion, and left set if the conversion failed.
    session.*kind.flag = VARIANT_TRUE;
    if (outcome.conversion_error) std::rethrow_exception(outcome.conversion_error);
    return std::move(outcome.recordset);
}

}  // namespace

automation::ComPtr<recordset::_Recordset> run(const Kind& kind, exchange::Session& session,
                                              const RecordsetFactory& create, Path path) {
    VARIANT_BOOL& flag = session.*kind.flag;

    if (kind.clear_flag_before_gate) flag = VARIANT_FALSE;
    if (!session.logged_in()) return {};
    if (!kind.clear_flag_before_gate) flag = VARIANT_FALSE;

    xml::Document request;
    build_request(request, kind, session);
    const std::u16string url = exchange::download_url(session.serverurl, session.strmerchant,
                                                      kind.query_head, session.strCompany);
    if (path == Path::streamed && !create) return run_streamed(kind, session, request, url);
    return run_tree(kind, session, create, request, url);
}

}  // namespace download
