// Test support for the registry and activation suites: a registry file of its
// own in a temporary directory, with the environment restored afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "automation/raii.h"
#include "automation/registry.h"

namespace registry_testing {

// Remembers an environment variable and puts it back when destroyed.
class SavedEnv {
  public:
    explicit SavedEnv(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) value_ = v;
    }
    SavedEnv(const SavedEnv&) = delete;
    SavedEnv& operator=(const SavedEnv&) = delete;
    ~SavedEnv() {
        if (value_)
            ::setenv(name_.c_str(), value_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

  private:
    std::string name_;
    std::optional<std::string> value_;
};

// The text of the calling thread's error info (taken, so it is cleared), or "" when none.
inline std::u16string take_error_description() {
    automation::ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) != S_OK || !info) return {};
    automation::Bstr text;
    info->GetDescription(text.put());
    return text.str();
}

inline std::string narrow(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// A registry of the test's own: ORLIVEX_REGISTRY points at a file in a directory
// that does not exist yet, inside a fresh temporary directory.
class TempRegistry : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string templ =
            (std::filesystem::temp_directory_path() / "orlivex-registry-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        path_ = (root_ / "data" / "registry").string();
        ::setenv("ORLIVEX_REGISTRY", path_.c_str(), 1);
        take_error_description();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string file_text() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write_file(const std::string& text) const {
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
        std::ofstream(path_, std::ios::binary) << text;
    }

  public:
    // Registers `clsid` with the given values (library as given, or this runtime when null).
    static HRESULT register_class(const CLSID& clsid, const char16_t* progid,
                                  const char16_t* library,
                                  const char16_t* threading = u"Apartment") {
        ORX_SERVER_REGISTRATION reg{};
        reg.clsid = &clsid;
        reg.progid = progid;
        reg.description = u"a class of the tests";
        reg.threading_model = threading;
        reg.library_path = library;
        reg.module_address = reinterpret_cast<const void*>(&SysAllocString);
        return OrxRegisterServer(&reg);
    }

    struct Query {
        HRESULT hr;
        std::u16string progid, library, threading;
    };
    static Query query(const CLSID& clsid) {
        automation::Bstr p, l, t;
        const HRESULT hr = OrxQueryServer(&clsid, p.put(), l.put(), t.put());
        return {hr, p.str(), l.str(), t.str()};
    }

    // A class identifier that differs from others by `n`.
    static CLSID test_clsid(std::uint32_t n) {
        return {0xA11CE000u + n, 0x0B0B, 0x4C4C, {0x8D, 0x8D, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
    }

  protected:
    SavedEnv saved_registry_{"ORLIVEX_REGISTRY"};
    SavedEnv saved_xdg_{"XDG_DATA_HOME"};
    SavedEnv saved_home_{"HOME"};
    std::filesystem::path root_;
    std::string path_;
};

}  // namespace registry_testing
