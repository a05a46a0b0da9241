// One Bridge object and the calls a run makes on it, each turned into a plain
// C++ result or a Failure that carries the library's description and HRESULT.
#pragma once

#include <string>

#include "automation/raii.h"
#include "orlivex/bridge.h"
#include "session/kinds.h"

namespace host {

struct Connection {
    std::string url;  // the base URL, e.g. "https://shop.example/"
    std::string merchant;
    std::string company;
    std::string user;
};

class Session {
  public:
    explicit Session(automation::ComPtr<_Bridge> bridge) : bridge_(std::move(bridge)) {}

    // Login; true when the server accepted it. The password goes into Login and nowhere else.
    // Throws run_error when the exchange fails.
    bool login(const Connection& c, const std::string& password);

    // The upload method of `kind` on `rs` (walked from its current row); the server's count.
    // Throws run_error when the call fails.
    SHORT push(const PushKind& kind, recordset::_Recordset* rs);

    // The download method of `kind`: the new recordset, or empty when the server has none.
    // Throws run_error when the call fails.
    automation::ComPtr<recordset::_Recordset> pull(const PullKind& kind);

  private:
    automation::ComPtr<_Bridge> bridge_;
};

}  // namespace host
