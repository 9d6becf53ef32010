// What every window shell does the same around an ImGui frame, whatever the window
// system and the renderer: logical points versus window units, and frame pacing.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <vector>

#include <imgui.h>

namespace kest::window {

// ImGui works in logical points; the window system in its own units (pixels on Win32
// and X11, where a 150 % monitor makes 1.5 units of every point).

// Before ImGui::NewFrame, after the platform backend filled `io` in window units:
// the display becomes `size_in_points` and the mouse position is divided by `scale`.
void input_to_points(ImGuiIO& io, ImVec2 size_in_points, float scale);

// After ImGui::Render: vertex positions, clip rectangles and the display rectangle
// multiplied by `scale`, back in window units for the renderer backend.
void draw_data_to_window_units(ImDrawData& data, float scale);

// After the renderer made its font texture: the atlas's pixels and the copies of
// the font files it baked from are no longer needed, and go (about 5 MiB).
void release_font_sources();

// When the next frame is due. The application asks for a repaint after some delay
// while it draws a frame; the earliest request of a frame wins, and a frame without a
// request keeps the last delay asked for. Input wakes the loop earlier, and then a few
// frames follow at once so that what the input changed is drawn without waiting.
class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFramesAfterEvent = 2;
  static constexpr std::chrono::milliseconds kInitialDelay{1000};

  explicit FramePacer(Clock::time_point now);

  void begin_frame();
  void request(Clock::time_point now, std::chrono::milliseconds delay);
  void end_frame(Clock::time_point now);
  Clock::time_point next_frame_at() const;

  // The loop woke for an event before the frame was due.
  void event_arrived();
  // True (and counted) while frames after an event or at the start are owed.
  bool take_immediate_frame();

 private:
  bool requested_ = false;
  Clock::time_point requested_at_{};
  Clock::time_point frame_end_;
  std::chrono::milliseconds last_delay_ = kInitialDelay;
  int immediate_frames_ = kFramesAfterEvent;
};

// Keyboard input in the order it came, handed to ImGui a frame's worth at a time.
// ImGui 1.86 keeps only the state of each key (io.KeysDown), so a key pressed and
// released between two frames (a fast typist, a burst of events after a stall)
// would never be seen down. Here each press stays down for at least one frame, and
// text typed after a key change (or a key change after text) waits for the next
// frame: a text field takes a frame's characters before its keys, and would
// otherwise see them out of order.
class InputQueue {
 public:
  // Which key indices make up each modifier (left and right keys).
  struct Modifiers {
    std::vector<int> ctrl, shift, alt, super;
  };

  explicit InputQueue(Modifiers modifiers = {}) : modifiers_(std::move(modifiers)) {}

  // A key index of io.KeysDown went down or up. Repeats (down while down) count
  // as nothing: ImGui repeats a held key itself.
  void key(int index, bool down);
  // A character as a Unicode code point, or one UTF-16 unit (surrogates in pairs).
  void character(unsigned int code_point);
  void utf16_unit(std::uint16_t unit);
  // The window lost the keyboard: pending key changes go, every key is released
  // on the next frame; typed text still arrives.
  void focus_lost();

  // Before ImGui::NewFrame: applies events in order until the next one would hide
  // an earlier one from this frame, and sets the modifier flags.
  void apply(ImGuiIO& io);
  bool empty() const { return events_.empty() && !release_all_; }

 private:
  enum class Kind : std::uint8_t { Key, Char, Utf16 };
  struct Event {
    Kind kind;
    bool down;
    unsigned int value;
  };
  static bool any_down(const ImGuiIO& io, const std::vector<int>& keys);

  Modifiers modifiers_;
  std::deque<Event> events_;
  bool release_all_ = false;
};

}  // namespace kest::window
