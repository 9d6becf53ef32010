#include "platform/crash_dump.h"

namespace kest::platform {

// The Linux build is a development build: a crash leaves what the system's own
// core dump settings say, and the launcher writes nothing of its own.
void install_crash_dumps(const std::filesystem::path&, const std::filesystem::path&) {}

}  // namespace kest::platform
