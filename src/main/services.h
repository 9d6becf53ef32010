// The real services behind the window's state: the system's clock, the
// settings file, game folder detection, the update, verification and status
// workers, and the Play action.
#pragma once

#include "app/app_state.h"

namespace kest {

AppSystem real_app_system();

}  // namespace kest
