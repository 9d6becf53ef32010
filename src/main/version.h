#pragma once

namespace kest {

inline constexpr const char* LAUNCHER_VERSION = "1.2.5";

}  // namespace kest
