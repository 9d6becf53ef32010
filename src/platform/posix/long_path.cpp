/*
 * Hands paths back unchanged, since POSIX has no special prefix for long ones.
 */
#include "platform/long_path.h"

namespace kest::platform {

std::filesystem::path long_path(const std::filesystem::path& path) { return path; }

std::filesystem::path for_file_calls(const std::filesystem::path& path) { return path; }

// Nothing to strip, as long_path adds nothing.
std::filesystem::path usual_form(const std::filesystem::path& path) { return path; }

}  // namespace kest::platform
