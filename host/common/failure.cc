/*
 * Turns a failing HRESULT into a thrown run_error, taking the message from the thread's error info
 * and falling back to the code in hexadecimal.
 */
#include "common/failure.h"

#include <cstdio>

#include "automation/oleauto.h"
#include "automation/raii.h"
#include "automation/text.h"

namespace host {

std::string take_error_description() {
    automation::ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) != S_OK || !info) return {};
    automation::Bstr text;
    if (FAILED(info->GetDescription(text.put()))) return {};
    return automation::to_utf8(text.view());
}

std::string hresult_text(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

void check(HRESULT hr, std::string_view what) {
    // Success codes other than S_OK, such as S_FALSE, also return here, leaving the error info
    // untouched.
    if (SUCCEEDED(hr)) return;
    std::string description = take_error_description();
    if (description.empty()) description = "the call failed with " + hresult_text(hr);
    throw run_error(std::string(what) + ": " + description, hr);
}

}  // namespace host
