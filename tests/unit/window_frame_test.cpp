#include <cfloat>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "window/window_frame.h"

namespace kest::window {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;

// An ImGui context with a built font atlas, enough to run whole frames.
class ImGuiFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.Fonts->Build();
    io.DeltaTime = 1.0f / 60.0f;
  }
  void TearDown() override { ImGui::DestroyContext(context_); }

  ImGuiContext* context_ = nullptr;
};

TEST_F(ImGuiFrame, InputIsTurnedIntoPoints) {
  struct Case {
    float scale;
    ImVec2 mouse_units;
    ImVec2 mouse_points;
  };
  const Case cases[] = {
      {1.0f, {300, 200}, {300, 200}},
      {1.5f, {150, 75}, {100, 50}},    // 150 %: 1530 × 870 pixels carry 1020 × 580 points
      {1.25f, {1275, 725}, {1020, 580}},
      {2.0f, {-FLT_MAX, -FLT_MAX}, {-FLT_MAX, -FLT_MAX}},  // no mouse stays no mouse
  };
  ImGuiIO& io = ImGui::GetIO();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    io.DisplaySize = ImVec2(1020 * c.scale, 580 * c.scale);  // as the platform backend left it
    io.MousePos = c.mouse_units;
    input_to_points(io, ImVec2(1020, 580), c.scale);
    EXPECT_FLOAT_EQ(io.DisplaySize.x, 1020);
    EXPECT_FLOAT_EQ(io.DisplaySize.y, 580);
    EXPECT_FLOAT_EQ(io.MousePos.x, c.mouse_points.x);
    EXPECT_FLOAT_EQ(io.MousePos.y, c.mouse_points.y);
  }
}

// Draws one clipped rectangle and one image in points, the way the application does.
ImDrawData* draw_sample_frame() {
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(1020, 580);
  ImGui::NewFrame();
  ImDrawList* list = ImGui::GetForegroundDrawList();
  list->PushClipRect(ImVec2(5, 5), ImVec2(505, 305));
  list->AddRectFilled(ImVec2(10, 20), ImVec2(110, 70), IM_COL32(255, 0, 0, 255));
  list->PopClipRect();
  list->AddImage(reinterpret_cast<ImTextureID>(0x1234), ImVec2(0, 0), ImVec2(1020, 580));
  ImGui::Render();
  return ImGui::GetDrawData();
}

std::vector<ImVec2> positions(const ImDrawData& data) {
  std::vector<ImVec2> out;
  for (int n = 0; n < data.CmdListsCount; ++n)
    for (const ImDrawVert& v : data.CmdLists[n]->VtxBuffer) out.push_back(v.pos);
  return out;
}

std::vector<ImVec4> clip_rects(const ImDrawData& data) {
  std::vector<ImVec4> out;
  for (int n = 0; n < data.CmdListsCount; ++n)
    for (const ImDrawCmd& c : data.CmdLists[n]->CmdBuffer) out.push_back(c.ClipRect);
  return out;
}

TEST_F(ImGuiFrame, DrawDataIsScaledToWindowUnits) {
  ImDrawData* data = draw_sample_frame();
  const std::vector<ImVec2> before = positions(*data);
  const std::vector<ImVec4> clips_before = clip_rects(*data);
  ASSERT_FALSE(before.empty());
  ASSERT_GE(clips_before.size(), 2u);

  draw_data_to_window_units(*data, 1.5f);

  const std::vector<ImVec2> after = positions(*data);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_FLOAT_EQ(after[i].x, before[i].x * 1.5f);
    EXPECT_FLOAT_EQ(after[i].y, before[i].y * 1.5f);
  }
  const std::vector<ImVec4> clips = clip_rects(*data);
  for (std::size_t i = 0; i < clips.size(); ++i) {
    EXPECT_FLOAT_EQ(clips[i].x, clips_before[i].x * 1.5f);
    EXPECT_FLOAT_EQ(clips[i].y, clips_before[i].y * 1.5f);
    EXPECT_FLOAT_EQ(clips[i].z, clips_before[i].z * 1.5f);
    EXPECT_FLOAT_EQ(clips[i].w, clips_before[i].w * 1.5f);
  }
  // The rectangle's clip (5, 5)–(505, 305) points is (7.5, 7.5)–(757.5, 457.5) pixels.
  bool found = false;
  for (const ImVec4& c : clips) found |= c.x == 7.5f && c.y == 7.5f && c.z == 757.5f && c.w == 457.5f;
  EXPECT_TRUE(found);
  EXPECT_FLOAT_EQ(data->DisplaySize.x, 1530);
  EXPECT_FLOAT_EQ(data->DisplaySize.y, 870);
  EXPECT_FLOAT_EQ(data->DisplayPos.x, 0);
  // Textures are untouched: only geometry is scaled.
  bool image = false;
  for (int n = 0; n < data->CmdListsCount; ++n)
    for (const ImDrawCmd& c : data->CmdLists[n]->CmdBuffer) image |= c.TextureId == reinterpret_cast<ImTextureID>(0x1234);
  EXPECT_TRUE(image);
}

TEST_F(ImGuiFrame, ScaleOneLeavesDrawDataAlone) {
  ImDrawData* data = draw_sample_frame();
  const std::vector<ImVec2> before = positions(*data);
  draw_data_to_window_units(*data, 1.0f);
  const std::vector<ImVec2> after = positions(*data);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].x, before[i].x);
    EXPECT_EQ(after[i].y, before[i].y);
  }
  EXPECT_FLOAT_EQ(data->DisplaySize.x, 1020);
}

TEST(FramePacer, DrawsTheFirstFramesAtOnceThenWaits) {
  const Clock::time_point t0{};
  FramePacer pacer(t0);
  EXPECT_TRUE(pacer.take_immediate_frame());
  EXPECT_TRUE(pacer.take_immediate_frame());
  EXPECT_FALSE(pacer.take_immediate_frame());
  // Nobody asked yet: the initial delay after the last frame.
  pacer.end_frame(t0 + 5ms);
  EXPECT_EQ(pacer.next_frame_at(), t0 + 5ms + FramePacer::kInitialDelay);
}

TEST(FramePacer, EarliestRequestOfAFrameWins) {
  const Clock::time_point t0{};
  FramePacer pacer(t0);
  pacer.begin_frame();
  pacer.request(t0, 1800ms);
  pacer.request(t0 + 1ms, 16ms);
  pacer.request(t0 + 2ms, 500ms);
  pacer.end_frame(t0 + 3ms);
  EXPECT_EQ(pacer.next_frame_at(), t0 + 17ms);
}

TEST(FramePacer, RequestsDoNotOutliveTheirFrame) {
  const Clock::time_point t0{};
  FramePacer pacer(t0);
  pacer.begin_frame();
  pacer.request(t0, 16ms);
  pacer.end_frame(t0 + 4ms);
  ASSERT_EQ(pacer.next_frame_at(), t0 + 16ms);

  // The next frame asks for 2 s: the 16 ms of the last one no longer counts.
  pacer.begin_frame();
  pacer.request(t0 + 20ms, 2000ms);
  pacer.end_frame(t0 + 25ms);
  EXPECT_EQ(pacer.next_frame_at(), t0 + 2020ms);

  // A frame that asks nothing keeps the last delay, counted from its end.
  pacer.begin_frame();
  pacer.end_frame(t0 + 3000ms);
  EXPECT_EQ(pacer.next_frame_at(), t0 + 5000ms);
}

TEST(FramePacer, NegativeDelayMeansNow) {
  const Clock::time_point t0{};
  FramePacer pacer(t0);
  pacer.begin_frame();
  pacer.request(t0 + 10ms, -50ms);
  EXPECT_EQ(pacer.next_frame_at(), t0 + 10ms);
}

TEST(FramePacer, AnEventBringsFollowUpFrames) {
  const Clock::time_point t0{};
  FramePacer pacer(t0);
  while (pacer.take_immediate_frame()) {
  }
  pacer.event_arrived();
  int frames = 0;
  while (pacer.take_immediate_frame()) ++frames;
  EXPECT_EQ(frames, FramePacer::kFramesAfterEvent);
  EXPECT_GE(FramePacer::kFramesAfterEvent, 1);
}

// What one frame of the input queue hands ImGui: two keys' states and the text.
struct Seen {
  bool key5, key6;
  std::u16string text;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> frames_of(InputQueue& input) {
  std::vector<Seen> out;
  ImGuiIO& io = ImGui::GetIO();
  for (int i = 0; i < 20 && !input.empty(); ++i) {
    io.InputQueueCharacters.resize(0);
    input.apply(io);
    std::u16string text;
    for (ImWchar c : io.InputQueueCharacters) text += static_cast<char16_t>(c);
    out.push_back({io.KeysDown[5], io.KeysDown[6], text});
  }
  return out;
}

TEST_F(ImGuiFrame, InputQueueGivesEveryChangeOfAKeyItsOwnFrame) {
  InputQueue input;
  input.key(5, true);
  input.key(5, false);  // released before the first frame saw it
  input.key(5, true);
  input.key(5, false);
  input.key(6, true);
  const std::vector<Seen> want = {
      {true, false, u""}, {false, false, u""}, {true, false, u""}, {false, true, u""}};
  EXPECT_EQ(frames_of(input), want);
}

TEST_F(ImGuiFrame, InputQueueKeepsTextAndKeysInOrder) {
  InputQueue input;
  input.character('a');
  input.character('b');
  input.key(5, true);
  input.character('c');
  input.key(5, false);
  input.utf16_unit(0xD83D);  // a surrogate pair stays together
  input.utf16_unit(0xDE00);
  const std::vector<Seen> want = {
      {false, false, u"ab"}, {true, false, u""}, {true, false, u"c"}, {false, false, u""}, {false, false, u"\uFFFD"}};
  EXPECT_EQ(frames_of(input), want);
}

TEST_F(ImGuiFrame, InputQueueTakesRepeatsAsAHeldKey) {
  InputQueue input;
  input.key(5, true);
  input.key(5, true);
  input.key(5, true);
  input.key(5, false);
  input.key(-1, true);   // unknown keys are dropped
  input.key(512, true);
  const std::vector<Seen> want = {{true, false, u""}, {false, false, u""}};
  EXPECT_EQ(frames_of(input), want);
}

TEST_F(ImGuiFrame, InputQueueSetsModifiersFromTheirKeys) {
  InputQueue input({{5, 6}, {7}, {8}, {9}});
  ImGuiIO& io = ImGui::GetIO();
  input.key(6, true);
  input.key(8, true);
  input.apply(io);
  EXPECT_TRUE(io.KeyCtrl);
  EXPECT_FALSE(io.KeyShift);
  EXPECT_TRUE(io.KeyAlt);
  EXPECT_FALSE(io.KeySuper);
  // Focus lost: every key is up on the next frame, pending changes are gone.
  input.key(7, true);
  input.focus_lost();
  input.character('x');
  io.InputQueueCharacters.resize(0);
  input.apply(io);
  EXPECT_FALSE(io.KeyCtrl || io.KeyShift || io.KeyAlt);
  EXPECT_FALSE(io.KeysDown[6] || io.KeysDown[7] || io.KeysDown[8]);
  ASSERT_EQ(io.InputQueueCharacters.Size, 1);
  EXPECT_EQ(io.InputQueueCharacters[0], 'x');
  EXPECT_TRUE(input.empty());
}

}  // namespace
}  // namespace kest::window

#if defined(_WIN32)
#include "window/win32/window_win32.h"

namespace kest::window {
namespace {

// The borderless window's size after a change of display scale: the same 1020 x 580
// points at the new scale.
TEST(Win32Window, OuterSizeIsTheLogicalSizeAtTheScale) {
  struct Case {
    float scale;
    LONG w, h;
  };
  const Case cases[] = {{1.0f, 1020, 580}, {1.25f, 1275, 725}, {1.5f, 1530, 870}, {1.75f, 1785, 1015}, {2.0f, 2040, 1160}};
  for (const Case& c : cases) {
    const SIZE s = win32::outer_window_size(1020, 580, c.scale);
    EXPECT_EQ(s.cx, c.w) << c.scale;
    EXPECT_EQ(s.cy, c.h) << c.scale;
  }
}

}  // namespace
}  // namespace kest::window
#endif

#include "platform/image.h"

namespace kest::platform {
namespace {

// A test picture: its bytes and the Image that shows them.
struct Picture {
  std::vector<std::uint8_t> bytes;
  Image image;
};

Picture square(int n, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  Picture p;
  for (int k = 0; k < n * n; ++k) p.bytes.insert(p.bytes.end(), {r, g, b, a});
  p.image.width = p.image.height = n;
  p.image.rgba = p.bytes;
  return p;
}

TEST(ShrinkImage, AveragesWhatEachPixelCoversWeightedByOpacity) {
  // One colour stays that colour at any size, 500 -> 64 included.
  const Image red = shrink_image(square(500, 200, 40, 10, 255).image, 64);
  ASSERT_EQ(red.width, 64);
  ASSERT_EQ(red.rgba.size(), 64u * 64 * 4);
  for (std::size_t i = 0; i < red.rgba.size(); i += 4) {
    ASSERT_EQ(red.rgba[i], 200);
    ASSERT_EQ(red.rgba[i + 1], 40);
    ASSERT_EQ(red.rgba[i + 2], 10);
    ASSERT_EQ(red.rgba[i + 3], 255);
  }
  // 2 x 2 -> 1: one opaque red pixel and three transparent black ones give red at
  // a quarter of the opacity, not a dark red.
  Picture mixed = square(2, 0, 0, 0, 0);
  mixed.bytes[0] = 255;
  mixed.bytes[3] = 255;
  const Image one = shrink_image(mixed.image, 1);
  ASSERT_EQ(one.rgba.size(), 4u);
  EXPECT_EQ(one.rgba[0], 255);
  EXPECT_EQ(one.rgba[1], 0);
  EXPECT_EQ(one.rgba[3], 64);
  // 3 -> 2: each output pixel covers one and a half source pixels each way.
  Picture stripes = square(3, 0, 0, 0, 255);
  for (int y = 0; y < 3; ++y) stripes.bytes[(y * 3 + 2) * 4] = 255;  // the right column red
  const Image two = shrink_image(stripes.image, 2);
  EXPECT_EQ(two.rgba[0], 0);                 // left: black only
  EXPECT_EQ(two.rgba[4], 170);  // right: half a black column and a red one, 2/3 red
  EXPECT_EQ(two.rgba[7], 255);
  // Nothing to make.
  EXPECT_TRUE(shrink_image(Image{}, 16).rgba.empty());
  EXPECT_TRUE(shrink_image(square(4, 1, 2, 3, 4).image, 0).rgba.empty());
  Picture wide = square(4, 1, 2, 3, 4);
  wide.image.width = 8;
  wide.image.height = 2;
  EXPECT_TRUE(shrink_image(wide.image, 2).rgba.empty());
}

}  // namespace
}  // namespace kest::platform
