// One download's reply taken as it arrives: decoded, parsed, converted into
// the recordset and copied into the diagnostic file at once, with no tree and
// no copy of the reply held (see reply_stream.cc).
#pragma once

#include <exception>
#include <memory>
#include <string_view>

#include "automation/raii.h"
#include "download/download.h"
#include "http/body.h"
#include "recordset/recordset.h"

namespace download {

class ReplyStream final : public http::BodySink {
  public:
    explicit ReplyStream(const Kind& kind);
    ~ReplyStream();
    ReplyStream(const ReplyStream&) = delete;
    ReplyStream& operator=(const ReplyStream&) = delete;

    void begin(std::string_view content_type, long long length) override;
    void piece(std::string_view bytes) override;

    // What the whole reply gave, after its last piece. `recordset` (open, on its
    // first record, the caller's only reference) when the reply parsed and holds
    // a counted element, unless the conversion failed: `conversion_error` then.
    struct Outcome {
        bool parsed = false;
        bool counted = false;
        automation::ComPtr<recordset::_Recordset> recordset;
        std::exception_ptr conversion_error;
    };
    // Ends the reply (a send that delivered no body gave an empty one) and puts
    // the diagnostic copy in place.
    Outcome finish();

  private:
    struct Attempt;
    const Kind& kind_;
    std::unique_ptr<Attempt> attempt_;
};

}  // namespace download
