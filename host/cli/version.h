// The version of this program, as the build names it.
#pragma once

#ifndef ORLIVEX_VERSION
#define ORLIVEX_VERSION "unknown"
#endif

namespace host {

inline constexpr const char* kVersion = ORLIVEX_VERSION;

}  // namespace host
