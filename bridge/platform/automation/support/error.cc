/*
 * Builds the errors thrown by this library and carries them across COM boundaries in both
 * directions. The factories pair an HRESULT with a readable text. Inside a catch block, the two
 * functions ending in from_caught_exception turn the exception being handled into an Error,
 * publish it as the thread's error object and return an HRESULT. In the other direction, check()
 * turns a failed HRESULT into a thrown Error, taking its text from that same error object when
 * there is one.
 */
#include "automation/error.h"

#include <new>

#include "automation/raii.h"
#include "automation/text.h"

namespace automation {

// The UTF-8 text is made on the first call and kept in what_, so the returned pointer lives no
// longer than this object. Conversion can throw, which noexcept forbids, hence the fixed literal
// as a last resort.
const char* Error::what() const noexcept {
    try {
        if (what_.empty()) what_ = to_utf8(description_);
        return what_.c_str();
    } catch (...) {
        return "automation error";
    }
}

namespace errors {
namespace {
Error numbered(int n, std::u16string text) {
    return Error(hresult_from_error_number(n), std::move(text));
}
}  // namespace

Error overflow() { return numbered(kOverflow, u"Overflow"); }
Error type_mismatch() { return numbered(kTypeMismatch, u"Type mismatch"); }
Error object_not_set() {
    return numbered(kObjectNotSet, u"Object variable or With block variable not set");
}
Error invalid_use_of_null() { return numbered(kInvalidUseOfNull, u"Invalid use of Null"); }
Error cannot_create_object(std::u16string_view progid) {
    return numbered(kCannotCreateObject,
                    u"ActiveX component can't create object: " + std::u16string(progid));
}
Error key_already_exists(std::u16string_view key) {
    return numbered(kKeyAlreadyExists,
                    u"This key is already associated with an element of this collection: " +
                        std::u16string(key));
}
Error no_current_record() {
    return numbered(
        kNoCurrentRecord,
        u"Either BOF or EOF is True, or the current record has been deleted. Requested operation "
        u"requires a current record.");
}
Error item_not_found(std::u16string_view item) {
    return numbered(kItemNotFound,
                    u"Item cannot be found in the collection corresponding to the requested "
                    u"name or ordinal: " +
                        std::u16string(item));
}
Error object_closed() {
    return numbered(kObjectClosed, u"Operation is not allowed when the object is closed.");
}
Error invalid_argument(std::u16string_view what) {
    return Error(E_INVALIDARG, u"Invalid argument: " + std::u16string(what));
}
Error out_of_memory() { return Error(E_OUTOFMEMORY, u"Out of memory"); }
Error from_hresult(HRESULT hr, std::u16string_view description) {
    return Error(hr, std::u16string(description));
}
Error http(HRESULT hr, std::u16string_view host, std::u16string_view cause) {
    std::u16string text = u"HTTP request to ";
    text += host.empty() ? std::u16string_view(u"(no host)") : host;
    text += u" failed: ";
    text += cause;
    return Error(hr, std::move(text));
}
}  // namespace errors

void set_error_info(const Error& e, std::u16string_view default_source) noexcept {
    ComPtr<ICreateErrorInfo> create;
    if (FAILED(CreateErrorInfo(create.put()))) return;
    try {
        // The setters take non-const strings, so they get writable copies. Both copies are made
        // before either setter runs, so running out of memory cannot leave a source without its
        // description.
        std::u16string source = e.source().empty() ? std::u16string(default_source) : e.source();
        std::u16string description = e.description();
        create->SetSource(source.data());
        create->SetDescription(description.data());
    } catch (...) {
        // Without memory for the texts the error object stays empty; the HRESULT still tells.
    }
    // SetErrorInfo takes the reading interface, while CreateErrorInfo hands out the writing one,
    // hence the query.
    if (auto info = create.query<IErrorInfo>(IID_IErrorInfo)) SetErrorInfo(0, info.get());
}

namespace {
// Must run while an exception is being handled: a bare throw with none active ends the process.
// bad_alloc is caught ahead of std::exception, its base, or it would lose its own HRESULT.
Error current_as_error() {
    try {
        throw;
    } catch (const Error& e) {
        return e;
    } catch (const std::bad_alloc&) {
        return Error(E_OUTOFMEMORY, u"Out of memory");
    } catch (const std::exception& e) {
        return Error(E_UNEXPECTED, u"Unexpected error: " + from_utf8(e.what()));
    } catch (...) {
        return Error(E_UNEXPECTED, u"Unexpected error");
    }
}
}  // namespace

HRESULT hresult_from_caught_exception(std::u16string_view source) noexcept {
    try {
        Error e = current_as_error();
        set_error_info(e, source);
        return e.hr();
    } catch (...) {
        return E_OUTOFMEMORY;  // copying the error itself ran out of memory
    }
}

HRESULT fill_excepinfo_from_caught_exception(std::u16string_view source, EXCEPINFO* info) noexcept {
    try {
        Error e = current_as_error();
        const HRESULT hr = e.hr();
        // The mask keeps severity and facility: DISP_E_TYPEMISMATCH, 0x80020005, gives 0x80020000
        // and is returned as it is, with info untouched. E_INVALIDARG, 0x80070057, gives
        // 0x80070000 and goes on to be reported as DISP_E_EXCEPTION, its own code kept in scode.
        if ((static_cast<std::uint32_t>(hr) & 0xFFFF0000u) == 0x80020000u) return hr;  // DISP_E_*
        if (info) {
            *info = EXCEPINFO{};
            // One arm is a temporary, so the conditional yields one too; the const reference keeps
            // it alive to the end of the block.
            const std::u16string& src = e.source().empty() ? std::u16string(source) : e.source();
            // The caller owns both strings in info and frees them.
            info->bstrSource = SysAllocStringLen(src.data(), static_cast<UINT>(src.size()));
            info->bstrDescription = SysAllocStringLen(e.description().data(),
                                                      static_cast<UINT>(e.description().size()));
            info->scode = hr;
        }
        set_error_info(e, source);
        return DISP_E_EXCEPTION;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// Any success code passes, S_FALSE included. Without a stored description, a call such as
// check(hr, u"Open") throws "Open failed".
void check(HRESULT hr, std::u16string_view what) {
    if (SUCCEEDED(hr)) return;
    ComPtr<IErrorInfo> info;
    Bstr description, source;
    // GetErrorInfo also clears the thread's error object. It answers S_FALSE when there is none,
    // which SUCCEEDED would let through.
    if (GetErrorInfo(0, info.put()) == S_OK && info) {
        info->GetDescription(description.put());
        info->GetSource(source.put());
    }
    std::u16string text =
        description.size() ? description.str() : std::u16string(what) + u" failed";
    throw Error(hr, std::move(text), source.str());
}

}  // namespace automation
