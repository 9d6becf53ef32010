// The settings screen: language, mirror, game folder, launch options, Save and Back.
#pragma once

#include "app/app_state.h"
#include "app/widgets.h"

namespace kest {

void draw_settings_screen(AppState& state, Rect content);

}  // namespace kest
