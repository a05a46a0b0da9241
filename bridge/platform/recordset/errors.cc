/*
 * Builds the recordset's automation errors: each function pairs an error number with its fixed
 * message, and one shared helper turns the pair into an error object. The functions return the
 * error and throw nothing themselves, so the caller decides how to raise it.
 */
#include "recordset/errors.h"

#include <string>

namespace recordset::errors {
namespace {
// The detail follows the message after a colon, as in "Operation is not supported by this
// recordset: Open" for the detail "Open". An empty detail leaves the message bare, without a
// trailing colon.
automation::Error numbered(int n, std::u16string_view text, std::u16string_view detail) {
    std::u16string description(text);
    if (!detail.empty()) {
        description += u": ";
        description += detail;
    }
    return automation::Error(automation::hresult_from_error_number(n), std::move(description));
}
}  // namespace

automation::Error invalid_argument(std::u16string_view detail) {
    return numbered(kInvalidArgument,
                    u"Arguments are of the wrong type, are out of acceptable range, or are in "
                    u"conflict with one another",
                    detail);
}
automation::Error not_allowed_in_context(std::u16string_view detail) {
    return numbered(kNotAllowedInContext, u"Operation is not allowed in this context", detail);
}
automation::Error not_supported(std::u16string_view detail) {
    return numbered(kNotSupported, u"Operation is not supported by this recordset", detail);
}
automation::Error already_in_collection(std::u16string_view name) {
    return numbered(kAlreadyInCollection, u"Object is already in collection; cannot append", name);
}
automation::Error wrong_type(std::u16string_view detail) {
    return numbered(kWrongType,
                    u"Application uses a value of the wrong type for the current operation",
                    detail);
}
automation::Error object_open() {
    return numbered(kObjectOpen, u"Operation is not allowed when the object is open", {});
}

}  // namespace recordset::errors
