// Internals of the HTTP request object that the tests reach.
#pragma once

#include <cstddef>
#include <memory>

#include "http/request.h"

namespace http::detail {

// The largest reply body a request accepts (1 GiB). A reply that announces a
// longer body, or sends more, ends the send with errors::kHttpInternal before
// the memory is spent.
constexpr std::size_t kMaxReplyBody = std::size_t{1} << 30;

// The libcurl request object, accepting reply bodies of up to `max_reply_body` bytes.
std::unique_ptr<Request> create_curl_request(std::size_t max_reply_body = kMaxReplyBody);

}  // namespace http::detail
