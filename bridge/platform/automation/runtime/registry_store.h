// Private to libautomation.so: the class registry as activation reads it, the
// runtime's own settings, and the error plumbing of its C entry points. The
// runtime cannot use automation_support (that library is built on top of this
// one), so the few helpers it needs live here.
#pragma once

#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/oleauto.h"
#include "automation/text.h"

namespace orx_runtime {

// A failure inside the runtime: the HRESULT the entry point returns and the
// description recorded as the thread's error info.
struct Failure {
    HRESULT hr;
    std::u16string description;
};

// Records `description` as the calling thread's error info (source "Orlivex.Runtime").
void set_error(std::u16string_view description) noexcept;

// Runs body(), which returns an HRESULT. A Failure it throws is recorded as error
// info and its hr returned; std::bad_alloc gives E_OUTOFMEMORY, anything else E_UNEXPECTED.
template <class Body>
HRESULT guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const Failure& f) {
        set_error(f.description);
        return f.hr;
    } catch (const std::bad_alloc&) {
        set_error(u"Out of memory");
        return E_OUTOFMEMORY;
    } catch (...) {
        set_error(u"Unexpected error in the automation runtime");
        return E_UNEXPECTED;
    }
}

// UTF-16 <-> UTF-8, the one conversion pair (header-only, so the runtime needs
// no support library for it).
using automation::from_utf8;
using automation::to_utf8;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::u16string guid_text(const GUID& g);

// The registry file: $ORLIVEX_REGISTRY when set and not empty, else
// ${XDG_DATA_HOME:-$HOME/.local/share}/orlivex/registry, with "." for an unset
// HOME. Read at each call. Must agree with automation::settings::registry_path().
std::string registry_file_path();

// The system registrations that lookups read after the user's registry:
// <dir>/orlivex/registry for each absolute dir of
// ${XDG_DATA_DIRS:-/usr/local/share:/usr/share}, in order; none when
// $ORLIVEX_REGISTRY is set (a registry named explicitly is the only one read).
std::vector<std::string> system_registry_paths();
// The files lookups read, in order, comma-separated: for "not registered in ..." messages.
std::u16string searched_registries();

// One class as the registry holds it. Empty strings stand for values not recorded.
struct ClassEntry {
    CLSID clsid{};
    std::u16string progid;
    std::u16string description;
    std::u16string library;
    std::u16string threading_model;
};

// The entry of a class from the first registry that has it (the user's, then the
// system registrations), or nothing when none has it. Throws Failure
// (REGDB_E_READREGDB) when the file cannot be read or is corrupt.
std::optional<ClassEntry> find_class(const CLSID& clsid);
// The class registered under a programmatic identifier (ASCII letter case
// ignored), from the first registry that has the ProgID. Throws as find_class.
std::optional<CLSID> find_progid(std::u16string_view progid);

}  // namespace orx_runtime
