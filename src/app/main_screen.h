// The main screen: the name, Play and Verify files, the two server cards, the facts
// box and the footer that follows the current run.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <imgui.h>

#include "app/app_state.h"
#include "app/widgets.h"

namespace kest {

namespace window {
class Shell;
}

// Where everything of the main screen goes in a content rectangle.
struct MainLayout {
  Rect top;                 // the top area: name, main row, launch error
  float brand_top = 0;      // top of the 66-point name row
  float row_top = 0;        // top of the main row
  float row_height = 0;
  Rect play, verify;
  std::array<Rect, 2> cards;  // MAIN, COMBAT
  float error_top = 0;        // where the launch error starts
  Rect facts;                 // the facts slot; its frame is drawn over all of it
  Rect facts_content;         // the slot minus 9 on every side
  Rect prev, next;            // the two round arrows
  Rect footer;                // the footer frame
  float status_top = 0;       // the status line under the stage name
  Rect bar;                   // the progress track
  std::array<Rect, 5> steps;  // each step: dot cell and name
};

MainLayout main_layout(const AppState& state, Rect content);

void draw_main_screen(AppState& state, window::Shell& shell, Rect content);

// The dim line under the main row when the start-up check failed: the lead-in in
// the player's language with the check's reason. Empty when it did not fail.
std::string self_update_line(const AppState& state);

// Green up to 60 ms, orange to 120 ms, red above.
ImU32 ping_colour(std::uint32_t ping_ms);

// How step `step` of the stepper looks for a run record.
struct StepLook {
  bool filled = false;  // a filled dot; otherwise an outlined one
  ImU32 dot = 0;
  ImU32 name = 0;
};
StepLook step_look(std::size_t step, const RunProgress& progress);

// The progress bar's filled part and its shimmer band at `seconds` since start.
struct BarFill {
  float fill_width = 0;  // 0 when nothing is filled
  bool shimmer = false;
  float band_start = 0;  // x of the outer band
  float band_width = 0;
};
BarFill bar_fill(float bar_left, float bar_width, std::uint8_t percent, double seconds);

}  // namespace kest
