// Login: clears the login state, keeps the base URL and the company code, posts
// the login document and judges the reply count (exactly "1" logs in).
#pragma once

#include <string_view>

#include "exchange/session.h"

namespace orlivex {

struct Credentials {
    std::u16string_view user;
    std::u16string_view password;
    std::u16string_view merchantid;
    std::u16string_view url;
    std::u16string_view company;
};

// Returns the result of Login; throws the error of a failed step, with the
// session's fields as the steps before it left them.
bool login(exchange::Session& session, const Credentials& credentials);

}  // namespace orlivex
