/*
 * Converts between window units and ImGui points and works out when the next frame is due. Input
 * is divided by the scale and draw data multiplied by it: at scale 1.5 a mouse at 300 becomes 200,
 * and a vertex at 200 becomes 300. FramePacer keeps the earliest redraw requested in a frame, and
 * separately counts the frames to draw at once after an event.
 */
#include "platform/window_frame.h"

#include <algorithm>

namespace kest::platform {

void input_to_points(ImGuiIO& io, ImVec2 size_in_points, float scale) {
  io.DisplaySize = size_in_points;
  // -FLT_MAX marks "no mouse"; it stays as it is.
  if (scale > 0.0f && ImGui::IsMousePosValid(&io.MousePos)) {
    io.MousePos.x /= scale;
    io.MousePos.y /= scale;
  }
}

void release_font_sources() {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  atlas->ClearTexData();    // the texture stays marked ready
  atlas->ClearInputData();  // the glyphs stay; only the build input goes
}

void draw_data_to_window_units(ImDrawData& data, float scale) {
  // The data is scaled in place, so a second call on the same frame would scale it twice.
  if (scale == 1.0f || !data.Valid) return;
  for (int n = 0; n < data.CmdListsCount; ++n) {
    for (ImDrawVert& v : data.CmdLists[n]->VtxBuffer) {
      v.pos.x *= scale;
      v.pos.y *= scale;
    }
  }
  data.ScaleClipRects(ImVec2(scale, scale));
  data.DisplayPos = ImVec2(data.DisplayPos.x * scale, data.DisplayPos.y * scale);
  data.DisplaySize = ImVec2(data.DisplaySize.x * scale, data.DisplaySize.y * scale);
}

FramePacer::FramePacer(Clock::time_point now) : frame_end_(now) {}

void FramePacer::begin_frame() { requested_ = false; }

void FramePacer::request(Clock::time_point now, std::chrono::milliseconds delay) {
  delay = std::max(delay, std::chrono::milliseconds(0));
  const Clock::time_point at = now + delay;
  // The earliest request of the frame wins: after one for 100 ms, one for 16 ms replaces it and
  // one for 500 ms does not.
  if (!requested_ || at < requested_at_) {
    requested_at_ = at;
    last_delay_ = delay;
  }
  requested_ = true;
}

void FramePacer::end_frame(Clock::time_point now) { frame_end_ = now; }

FramePacer::Clock::time_point FramePacer::next_frame_at() const {
  // With no request the last delay is repeated, counted from the end of the frame.
  return requested_ ? requested_at_ : frame_end_ + last_delay_;
}

void FramePacer::event_arrived() { immediate_frames_ = kFramesAfterEvent; }

bool FramePacer::take_immediate_frame() {
  if (immediate_frames_ <= 0) return false;
  --immediate_frames_;
  return true;
}

}  // namespace kest::platform
