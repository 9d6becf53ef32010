/*
 * Gives the declared version array its single definition and its text.
 */
#include "core/version.h"

namespace kest {

extern const char LAUNCHER_VERSION[] = "1.2.5";

}  // namespace kest
