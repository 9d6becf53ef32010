// The start-up splash, driven headlessly: it draws the logo, the name, the status
// line and a moving band, and closes its window once the check has finished.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/splash.h"
#include "app/theme.h"
#include "ui_harness.h"

namespace kest {
namespace {

using namespace std::chrono_literals;

class Splash : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(SPLASH_WIDTH, SPLASH_HEIGHT);
    io.DeltaTime = 1.0f / 60.0f;
    app = create_splash_app(shell, Language::ru, [this] { return finished; }, [this] { return now; });
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(1)));
  }
  void TearDown() override {
    app.reset();
    ImGui::DestroyContext(context_);
  }

  void frame() {
    ImGui::NewFrame();
    app->update(shell);
    ImGui::Render();
  }

  ImGuiContext* context_ = nullptr;
  test::FakeShell shell;
  bool finished = false;
  Clock::time_point now = Clock::time_point{} + 1000h;
  std::unique_ptr<window::App> app;
};

// Vertices of the last frame drawn with this texture.
int vertices_with_texture(ImTextureID id) {
  int n = 0;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; l < data->CmdListsCount; ++l)
    for (const ImDrawCmd& cmd : data->CmdLists[l]->CmdBuffer)
      if (cmd.TextureId == id) n += static_cast<int>(cmd.ElemCount);
  return n;
}

TEST_F(Splash, DrawsLogoNameStatusAndBarUntilTheCheckEnds) {
  ASSERT_EQ(shell.textures.size(), 1u);  // the logo, at the pixels it is drawn with
  EXPECT_EQ(shell.textures[0].width, 64);
  EXPECT_EQ(shell.textures[0].height, 64);
  frame();
  EXPECT_EQ(shell.closes, 0);
  ASSERT_FALSE(shell.repaints.empty());
  EXPECT_EQ(shell.repaints.back(), 16ms);  // the bar keeps moving
  EXPECT_EQ(vertices_with_texture(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(0x1001))), 6);
  // The name's eight letters of four vertices each, and the logo's four.
  EXPECT_EQ(test::count_vertices(WHITE, ImVec2(0, 0), ImVec2(SPLASH_WIDTH, SPLASH_HEIGHT)), 8 * 4 + 4);
  EXPECT_GT(test::count_vertices(TEXT_MUTED, ImVec2(0, 0), ImVec2(SPLASH_WIDTH, SPLASH_HEIGHT)), 40);  // the status
  EXPECT_GT(test::count_vertices(LINE_SOFT, ImVec2(0, 0), ImVec2(SPLASH_WIDTH, SPLASH_HEIGHT)), 8);    // the track

  finished = true;
  frame();
  EXPECT_EQ(shell.closes, 1);
}

TEST_F(Splash, TheBandCrossesTheBarOnceEveryPeriod) {
  struct Case {
    double seconds;
    float x0;
  };
  // A 240-point bar from x = 100: the band is 72 wide and enters from the left.
  const Case cases[] = {{0.0, 28}, {0.8, 28 + 312 * 0.5f}, {1.6, 28}, {2.4, 28 + 312 * 0.5f}, {-1.0, 28}};
  for (const Case& c : cases) {
    const SplashBand band = splash_band(100, 240, c.seconds);
    EXPECT_NEAR(band.x0, c.x0, 1e-3) << c.seconds;
    EXPECT_NEAR(band.x1 - band.x0, 72, 1e-3);
  }
  // On screen the band moves right from one frame to the next, inside the track.
  auto band_left = [] {
    float left = 1e9f;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l)
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
        if (v.col == PROGRESS_FILL) left = std::min(left, v.pos.x);
    return left;
  };
  now += 400ms;
  frame();
  const float first = band_left();
  now += 400ms;
  frame();
  const float second = band_left();
  ASSERT_LT(first, 1e9f);
  EXPECT_GT(second, first + 50);
  EXPECT_GE(first, SPLASH_WIDTH * 0.5f - 120 - 0.5f);
}

}  // namespace
}  // namespace kest
