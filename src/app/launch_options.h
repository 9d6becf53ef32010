// Aids under the launch-options field: the RAM hint, three presets, Clear and the
// two explanatory sections. They edit only `launch_options_edit`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "app/app_state.h"
#include "app/texts.h"

namespace kest {

struct Preset {
  const Text* label;
  std::string_view options;
};

inline constexpr std::array<Preset, 3> LAUNCH_PRESETS{{
    {&text_preset_1, "-window-mode exclusive -nolog -gc.buffer 256 -force-d3d11"},
    {&text_preset_2, "-window-mode exclusive -nolog -gc.buffer 1024 -force-d3d11 -high -malloc=system"},
    {&text_preset_3,
     "-window-mode exclusive -nolog -gc.buffer 2048 -high -malloc=system -graphics.waves 0 -effects.maxgibs 0"},
}};

// Index into LAUNCH_PRESETS: the second when memory is unknown, else the first up
// to 4 GiB, the second for 5 to 7, the third from 8.
std::size_t recommended_preset(bool ram_known, std::uint64_t ram_gib);

// The preset whose option string equals the field with white space trimmed.
std::optional<std::size_t> current_preset(std::string_view launch_options);

std::string ram_hint(bool ram_known, std::uint64_t ram_gib, Language language);

// How a preset button looks: white α36 when current, α22 when only recommended,
// else α13 with a dimmed label; the hover text names the recommendation.
struct PresetLook {
  ImU32 fill = 0;
  ImU32 label = 0;
  std::string hover;
};
PresetLook preset_look(std::size_t preset, bool current, bool recommended, Language language);

// Draws the hint, the preset row and the two sections from `pos`, `width` wide,
// with their spaces (5, 10, 4); returns the y below the second section.
float draw_launch_option_aids(AppState& state, ImVec2 pos, float width);

}  // namespace kest
