// Keyboard input that arrives between two frames reaches the text field whole and
// in order, through the input queue as each window layer fills it: GLFW's key and
// character callbacks on the host, Win32 keyboard messages on Windows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window/window_frame.h"
#include "ui_harness.h"

#if defined(_WIN32)
#include <windows.h>

#include "window/win32/window_win32.h"
#else
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "window/posix/window_glfw.h"
#endif

namespace kest {
namespace {

using window::InputQueue;

enum class Key { Backspace, Left, Home, Ctrl, A };

// One window layer: its key numbers, the key map its ImGui backend installs, and
// the events it turns a press, a release and a typed character into.
#if defined(_WIN32)
int key_code(Key k) {
  switch (k) {
    case Key::Backspace: return VK_BACK;
    case Key::Left: return VK_LEFT;
    case Key::Home: return VK_HOME;
    case Key::Ctrl: return VK_CONTROL;
    case Key::A: break;
  }
  return 'A';
}
void map_keys(ImGuiIO& io) {
  io.KeyMap[ImGuiKey_Backspace] = VK_BACK;
  io.KeyMap[ImGuiKey_LeftArrow] = VK_LEFT;
  io.KeyMap[ImGuiKey_Home] = VK_HOME;
  io.KeyMap[ImGuiKey_A] = 'A';
}
InputQueue::Modifiers modifiers() { return window::win32::modifier_keys(); }
// lParam: repeat count 1, the scan code, bits 30 and 31 for a release.
LPARAM key_lparam(int vk, bool down) {
  const UINT scan = MapVirtualKeyW(static_cast<UINT>(vk), MAPVK_VK_TO_VSC);
  LPARAM l = 1 | (static_cast<LPARAM>(scan) << 16);
  if (!down) l |= (LPARAM{1} << 30) | (LPARAM{1} << 31);
  return l;
}
void press(InputQueue& q, Key k) {
  EXPECT_TRUE(window::win32::queue_keyboard_message(q, WM_KEYDOWN, key_code(k), key_lparam(key_code(k), true)));
}
void release(InputQueue& q, Key k) {
  EXPECT_TRUE(window::win32::queue_keyboard_message(q, WM_KEYUP, key_code(k), key_lparam(key_code(k), false)));
}
// WM_CHAR carries UTF-16 units: a character beyond the basic plane comes as a pair.
void type(InputQueue& q, const std::u32string& text) {
  for (char32_t c : text) {
    std::vector<unsigned> units;
    if (c < 0x10000) {
      units = {static_cast<unsigned>(c)};
    } else {
      units = {0xD800 + ((static_cast<unsigned>(c) - 0x10000) >> 10), 0xDC00 + ((static_cast<unsigned>(c) - 0x10000) & 0x3FF)};
    }
    for (unsigned u : units) EXPECT_TRUE(window::win32::queue_keyboard_message(q, WM_CHAR, u, 1));
  }
}
#else
int key_code(Key k) {
  switch (k) {
    case Key::Backspace: return GLFW_KEY_BACKSPACE;
    case Key::Left: return GLFW_KEY_LEFT;
    case Key::Home: return GLFW_KEY_HOME;
    case Key::Ctrl: return GLFW_KEY_LEFT_CONTROL;
    case Key::A: break;
  }
  return GLFW_KEY_A;
}
void map_keys(ImGuiIO& io) {
  io.KeyMap[ImGuiKey_Backspace] = GLFW_KEY_BACKSPACE;
  io.KeyMap[ImGuiKey_LeftArrow] = GLFW_KEY_LEFT;
  io.KeyMap[ImGuiKey_Home] = GLFW_KEY_HOME;
  io.KeyMap[ImGuiKey_A] = GLFW_KEY_A;
}
InputQueue::Modifiers modifiers() { return window::glfw::modifier_keys(); }
void press(InputQueue& q, Key k) { window::glfw::queue_key(q, key_code(k), GLFW_PRESS); }
void release(InputQueue& q, Key k) { window::glfw::queue_key(q, key_code(k), GLFW_RELEASE); }
void type(InputQueue& q, const std::u32string& text) {
  for (char32_t c : text) window::glfw::queue_character(q, static_cast<unsigned>(c));
}
#endif

// A step of what arrives between two frames.
struct Step {
  enum { Press, Release, Tap, Type } what;
  Key key = Key::A;
  std::u32string text;
};
Step press_key(Key k) { return {Step::Press, k, {}}; }
Step release_key(Key k) { return {Step::Release, k, {}}; }
Step tap(Key k) { return {Step::Tap, k, {}}; }  // press and release
Step text(std::u32string t) { return {Step::Type, Key::A, std::move(t)}; }

class Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    map_keys(ImGui::GetIO());
    ui.use_input(&input);
    state = make_app_state(world.services(), "KEST RUST — Launcher 1.2.5");
    state->progress_rx.reset();
    state->busy = false;
    ui.frame(*state, shell);
    ui.click(*state, shell, "gear");
    ASSERT_EQ(state->screen, Screen::Settings);
  }

  // Focuses the launch-options field, puts every step into the queue at once (as
  // one burst of events between two frames), then lets frames run until the queue
  // is empty.
  int deliver(const std::vector<Step>& steps) {
    ui.click(*state, shell, "##launch_options");
    for (const Step& s : steps) {
      switch (s.what) {
        case Step::Press: press(input, s.key); break;
        case Step::Release: release(input, s.key); break;
        case Step::Tap: press(input, s.key); release(input, s.key); break;
        case Step::Type: type(input, s.text); break;
      }
    }
    int frames = 0;
    while (!input.empty() && frames < 50) {
      ui.frame(*state, shell);
      ++frames;
    }
    ui.frame(*state, shell);
    return frames;
  }

  InputQueue input{modifiers()};
  test::World world;
  test::FakeShell shell;
  test::HeadlessUi ui;
  std::unique_ptr<AppState> state;
};

TEST_F(Keys, ABurstBetweenTwoFramesReachesTheFieldInOrder) {
  struct Case {
    const char* name;
    std::string before;
    std::vector<Step> steps;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"press and release of Backspace", "-hig", {text(U"hx"), tap(Key::Backspace)}, "-high"},
      {"Backspace between letters", "", {text(U"ab"), tap(Key::Backspace), text(U"c")}, "ac"},
      {"two taps of the same key", "", {text(U"abc"), tap(Key::Left), tap(Key::Left), text(U"X")}, "aXbc"},
      {"Home then text", "-nolog", {tap(Key::Home), text(U"-high ")}, "-high -nolog"},
      {"Ctrl+A replaces the text",
       "-nolog",
       {press_key(Key::Ctrl), tap(Key::A), release_key(Key::Ctrl), text(U"-high")},
       "-high"},
      {"a held key's repeated characters", "", {press_key(Key::A), text(U"aaaa"), release_key(Key::A)}, "aaaa"},
      // ImGui keeps 16-bit characters: one beyond the basic plane is one U+FFFD,
      // which one Backspace removes.
      {"Cyrillic and a character beyond the basic plane",
       "",
       {text(U"Ґїў"), text(U"\U0001F600"), tap(Key::Backspace)},
       "Ґїў"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state->launch_options_edit = c.before;
    ui.click(*state, shell, "back");  // out of the field, so that it takes the new text
    ui.click(*state, shell, "gear");
    state->launch_options_edit = c.before;
    const int frames = deliver(c.steps);
    EXPECT_EQ(state->launch_options_edit, c.after);
    EXPECT_TRUE(input.empty());
    EXPECT_LT(frames, 12);
  }
}

TEST_F(Keys, ModifiersFollowTheKeysAFrameSees) {
  press(input, Key::Ctrl);
  ui.frame(*state, shell);
  EXPECT_TRUE(ImGui::GetIO().KeyCtrl);
  release(input, Key::Ctrl);
  ui.frame(*state, shell);
  EXPECT_FALSE(ImGui::GetIO().KeyCtrl);
}

TEST_F(Keys, LosingFocusReleasesHeldKeysButKeepsTypedText) {
  state->launch_options_edit = "-nolog";
  ui.click(*state, shell, "##launch_options");
  press(input, Key::Ctrl);
  ui.frame(*state, shell);
  ASSERT_TRUE(ImGui::GetIO().KeyCtrl);
  // The window loses the keyboard with Control held; its release never comes.
  input.focus_lost();
  type(input, U"x");
  while (!input.empty()) ui.frame(*state, shell);
  ui.frame(*state, shell);
  EXPECT_FALSE(ImGui::GetIO().KeyCtrl);
  // Typed text is not taken for a shortcut once Control is gone.
  EXPECT_EQ(state->launch_options_edit, "-nologx");
}

}  // namespace
}  // namespace kest
