// The dry run's server: an HTTP server on 127.0.0.1 that the library talks to
// in place of the configured one. It writes every request body it receives
// to a folder, byte for byte (only the text of a login's PASSWORD element is
// written as "********"), and answers as a server that accepts everything:
// a login gets COUNT 1, an upload COUNT = the number of records it holds, a
// download a reply of its kind without records (<ORDERS/>, <PAYMENTS/>).
//
// Thread-safety: the server answers on its own threads; documents() may be
// called from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace host {

class CaptureServer {
  public:
    struct Document {
        std::string file;     // the file name in the folder: "02-upload-customer.xml"
        std::string target;   // the request target: "/api/xml/upload/M100"
        std::size_t records;  // record elements of an upload (0 for other requests)
        bool well_formed;     // whether the body is well-formed XML
    };

    // Creates `folder` if needed and starts listening. Throws run_error when
    // the folder cannot be made or no port can be bound.
    explicit CaptureServer(std::filesystem::path folder);
    ~CaptureServer();
    CaptureServer(const CaptureServer&) = delete;
    CaptureServer& operator=(const CaptureServer&) = delete;

    // The base URL to log in with instead of `configured`: this server's
    // origin followed by the path of the configured URL, so the requests keep
    // the targets they would have had.
    std::string base_url(std::string_view configured) const;

    const std::filesystem::path& folder() const;
    std::vector<Document> documents() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace host
