// Errors inside, HRESULT at the boundary.
//
// Code behind an interface throws automation::Error (an HRESULT, a description
// and a source). Every vtable function is a thin guard:
//
//     HRESULT Thing::Method(...) {
//         return automation::guard(u"Orlivex.Bridge", [&] { ...; });
//     }
//
// which returns S_OK, or catches whatever was thrown, records the error info
// for the calling thread and returns the HRESULT. Invoke uses fill_excepinfo()
// to report the same error through EXCEPINFO. Nothing ever escapes to the host.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "automation/com.h"

namespace automation {

class Error : public std::exception {
  public:
    Error(HRESULT hr, std::u16string description, std::u16string source = {})
        : hr_(hr), description_(std::move(description)), source_(std::move(source)) {}

    HRESULT hr() const noexcept { return hr_; }
    const std::u16string& description() const noexcept { return description_; }
    const std::u16string& source() const noexcept { return source_; }
    // The description in UTF-8, for std::exception users and logs.
    const char* what() const noexcept override;

  private:
    HRESULT hr_;
    std::u16string description_;
    std::u16string source_;
    mutable std::string what_;
};

// The HRESULT of an error number of the automation runtime: 0x800A0000 | n.
constexpr HRESULT hresult_from_error_number(int n) {
    return make_hresult(0x800A0000u | static_cast<std::uint32_t>(n & 0xFFFF));
}

// Standard errors under their platform numbers.
namespace errors {
constexpr int kOverflow = 6;
constexpr int kTypeMismatch = 13;
constexpr int kObjectNotSet = 91;
constexpr int kInvalidUseOfNull = 94;
constexpr int kCannotCreateObject = 429;
constexpr int kKeyAlreadyExists = 457;
constexpr int kNoCurrentRecord = 3021;
constexpr int kItemNotFound = 3265;
constexpr int kObjectClosed = 3704;

Error overflow();
Error type_mismatch();
Error object_not_set();
Error invalid_use_of_null();
Error cannot_create_object(std::u16string_view progid);
Error key_already_exists(std::u16string_view key);
Error no_current_record();
Error item_not_found(std::u16string_view item);
Error object_closed();
Error invalid_argument(std::u16string_view what);
Error out_of_memory();
// An Error for a failed platform call: the HRESULT with the given description.
Error from_hresult(HRESULT hr, std::u16string_view description);

// HTTP failures, one HRESULT per cause (the platform's internet error numbers).
// Each description names the host and the cause, never a body or a password.
constexpr HRESULT kHttpInternal = HRESULT_FROM_WIN32(12004);
constexpr HRESULT kHttpTimeout = HRESULT_FROM_WIN32(12002);
constexpr HRESULT kHttpBadUrl = HRESULT_FROM_WIN32(12005);
constexpr HRESULT kHttpUnsupportedScheme = HRESULT_FROM_WIN32(12006);
constexpr HRESULT kHttpCannotResolve = HRESULT_FROM_WIN32(12007);
constexpr HRESULT kHttpCannotConnect = HRESULT_FROM_WIN32(12029);
constexpr HRESULT kHttpConnectionAborted = HRESULT_FROM_WIN32(12030);
// A request with a body whose connection (kept alive from an earlier request)
// closed before any byte of the reply: it is not sent again, since the server
// may have read it.
constexpr HRESULT kHttpClosedBeforeReply = HRESULT_FROM_WIN32(12031);
constexpr HRESULT kHttpRedirectFailed = HRESULT_FROM_WIN32(12156);
// A redirect from https to http, never followed.
constexpr HRESULT kHttpSecureToNonSecure = HRESULT_FROM_WIN32(12040);
constexpr HRESULT kHttpTls = HRESULT_FROM_WIN32(12175);
constexpr HRESULT kHttpInvalidState = HRESULT_FROM_WIN32(12019);  // send before open, and the like
Error http(HRESULT hr, std::u16string_view host, std::u16string_view cause);
}  // namespace errors

// The HRESULT for whatever is being handled in a catch block: an Error gives its
// own, std::bad_alloc gives E_OUTOFMEMORY, anything else E_UNEXPECTED. Records
// the error info for the calling thread (source defaults to `source`).
HRESULT hresult_from_caught_exception(std::u16string_view source) noexcept;

// Records the given error as the calling thread's error info.
void set_error_info(const Error& e, std::u16string_view default_source) noexcept;

// Runs body() and returns S_OK, or the HRESULT of what it threw (see above).
template <class Body>
HRESULT guard(std::u16string_view source, Body&& body) noexcept {
    try {
        body();
        return S_OK;
    } catch (...) {
        return hresult_from_caught_exception(source);
    }
}

// For Invoke: turns what is being handled into DISP_E_EXCEPTION with `info`
// filled (when not null), or returns the HRESULT when it is a dispatch error
// of its own (DISP_E_*), which Invoke returns as it stands.
HRESULT fill_excepinfo_from_caught_exception(std::u16string_view source, EXCEPINFO* info) noexcept;

// Throws Error(hr) with the thread's current error info as description, when hr failed.
void check(HRESULT hr, std::u16string_view what);

}  // namespace automation
