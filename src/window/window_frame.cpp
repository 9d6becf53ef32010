/*
 * Converts between window units and logical points around an ImGui frame, times the frames and
 * feeds keyboard input to ImGui. Input is applied and scaled down before NewFrame, and draw data
 * is scaled up after Render. FramePacer and InputQueue carry state from one frame to the next; the
 * pacer reads no clock, as its callers pass the time in.
 */
#include "window/window_frame.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/process.h"

namespace kest::window {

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
  platform::return_freed_memory();
}

void draw_data_to_window_units(ImDrawData& data, float scale) {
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
  // Requests at 0 ms for 500 and at 100 ms for 200 fall due at 500 and 300: the second wins, and
  // 200 becomes the delay for later frames without a request.
  if (!requested_ || at < requested_at_) {
    requested_at_ = at;
    last_delay_ = delay;
  }
  requested_ = true;
}

void FramePacer::end_frame(Clock::time_point now) { frame_end_ = now; }

FramePacer::Clock::time_point FramePacer::next_frame_at() const {
  return requested_ ? requested_at_ : frame_end_ + last_delay_;
}

void FramePacer::event_arrived() { immediate_frames_ = kFramesAfterEvent; }

bool FramePacer::take_immediate_frame() {
  if (immediate_frames_ <= 0) return false;
  --immediate_frames_;
  return true;
}

namespace {
constexpr int kKeyCount = static_cast<int>(sizeof(ImGuiIO::KeysDown) / sizeof(ImGuiIO::KeysDown[0]));
}  // namespace

void InputQueue::key(int index, bool down) {
  if (index < 0 || index >= kKeyCount) return;
  events_.push_back(Event{Kind::Key, down, static_cast<unsigned int>(index)});
}

void InputQueue::character(unsigned int code_point) {
  if (code_point != 0) events_.push_back(Event{Kind::Char, false, code_point});
}

void InputQueue::utf16_unit(std::uint16_t unit) {
  if (unit != 0) events_.push_back(Event{Kind::Utf16, false, unit});
}

void InputQueue::focus_lost() {
  // Text events stay queued. Dropping key changes loses no release, because release_all_ clears
  // every key in the next apply().
  std::erase_if(events_, [](const Event& e) { return e.kind == Kind::Key; });
  release_all_ = true;
}

bool InputQueue::any_down(const ImGuiIO& io, const std::vector<int>& keys) {
  return std::any_of(keys.begin(), keys.end(), [&](int k) { return k >= 0 && k < kKeyCount && io.KeysDown[k]; });
}

void InputQueue::apply(ImGuiIO& io) {
  if (release_all_) {
    // Done before the loop, so a key pressed after the focus loss can still go down in this same
    // frame.
    std::memset(io.KeysDown, 0, sizeof io.KeysDown);
    release_all_ = false;
  }
  bool text_this_frame = false;
  bool key_changed_this_frame = false;
  std::vector<unsigned int> changed;
  while (!events_.empty()) {
    const Event& e = events_.front();
    if (e.kind == Kind::Key) {
      bool& state = io.KeysDown[e.value];
      if (state != e.down) {
        const bool seen = std::find(changed.begin(), changed.end(), e.value) != changed.end();
        // Leaving the loop before pop_front keeps the event at the head of the queue. A down, text
        // "a", A up therefore takes three frames: the press, the text, then the release.
        if (seen || text_this_frame) break;  // the next frame shows it
        state = e.down;
        changed.push_back(e.value);
        key_changed_this_frame = true;
      }
    } else {
      if (key_changed_this_frame) break;
      if (e.kind == Kind::Char)
        io.AddInputCharacter(e.value);
      else
        io.AddInputCharacterUTF16(static_cast<ImWchar16>(e.value));
      text_this_frame = true;
    }
    events_.pop_front();
  }
  // Read from the key states after the loop, so a modifier stays set while either its left or
  // right key is still down.
  io.KeyCtrl = any_down(io, modifiers_.ctrl);
  io.KeyShift = any_down(io, modifiers_.shift);
  io.KeyAlt = any_down(io, modifiers_.alt);
  io.KeySuper = any_down(io, modifiers_.super);
}

}  // namespace kest::window
