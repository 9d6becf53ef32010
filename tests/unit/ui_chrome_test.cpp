// Window chrome: title strip (drag, minimise, close), sidebar (logo, links, gear),
// the cross-fading background and the embedded pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>

#include "app/assets.h"
#include "app/chrome.h"
#include "app/textures.h"
#include "deploy_config.h"
#include "ui_harness.h"

namespace kest {
namespace {

using test::centre_of;
using namespace std::chrono_literals;

class Chrome : public ::testing::Test {
 protected:
  void SetUp() override {
    state = make_app_state(world.services(), "title");
    window_system().open_link = [this](std::string_view link) {
      opened.emplace_back(link);
      return true;
    };
    ui.frame(*state, shell);
  }
  void TearDown() override { window_system() = saved_hooks; }

  WindowSystem saved_hooks = window_system();
  std::vector<std::string> opened;
  test::World world;
  test::FakeShell shell;
  test::HeadlessUi ui;
  std::unique_ptr<AppState> state;
};

TEST_F(Chrome, DraggingTheStripMovesTheWindowOncePerPress) {
  ui.move(*state, shell, ImVec2(5, 5));  // top-left corner, above the sidebar
  ui.press(*state, shell);
  EXPECT_EQ(shell.drags, 0);  // a press alone is not a drag
  ui.move(*state, shell, ImVec2(40, 20));
  EXPECT_EQ(shell.drags, 1);
  ui.move(*state, shell, ImVec2(80, 25));
  EXPECT_EQ(shell.drags, 1);
  ui.release(*state, shell);
  ui.move(*state, shell, ImVec2(500, 10));
  ui.press(*state, shell);
  ui.move(*state, shell, ImVec2(520, 12));
  EXPECT_EQ(shell.drags, 2);
  ui.release(*state, shell);
}

TEST_F(Chrome, TheRightEightyPointsOfTheStripDoNotDrag) {
  ui.move(*state, shell, ImVec2(1020 - 78, 10));  // between the drag zone and the minimise cell
  ui.press(*state, shell);
  ui.move(*state, shell, ImVec2(900, 30));
  ui.release(*state, shell);
  EXPECT_EQ(shell.drags, 0);
  EXPECT_EQ(shell.minimises + shell.closes, 0);
}

TEST_F(Chrome, WindowButtons) {
  const Rect close = *logged_hit_area("close");
  const Rect minimise = *logged_hit_area("minimise");
  EXPECT_FLOAT_EQ(close.max.x, 1020 - 10);
  EXPECT_FLOAT_EQ(close.width(), 30);
  EXPECT_FLOAT_EQ(close.height(), 26);
  EXPECT_FLOAT_EQ(minimise.max.x, close.min.x - 4);
  EXPECT_FLOAT_EQ(centre_of(close).y, 18);
  ui.move(*state, shell, centre_of(close));
  EXPECT_GT(test::count_vertices(CLOSE_HOVER, close), 0);
  ui.click(*state, shell, "minimise");
  EXPECT_EQ(shell.minimises, 1);
  EXPECT_EQ(shell.closes, 0);
  ui.click(*state, shell, "close");
  EXPECT_EQ(shell.closes, 1);
}

TEST_F(Chrome, GearAndLogoSwitchScreens) {
  const Rect gear = *logged_hit_area("gear");
  EXPECT_FLOAT_EQ(gear.min.y, 580 - 54);
  EXPECT_FLOAT_EQ(centre_of(gear).x, 36);
  // Hovered on the main screen: background, but the glyph stays dim.
  ui.move(*state, shell, centre_of(gear));
  const Rect around{ImVec2(gear.min.x, gear.min.y - 2), gear.max};
  EXPECT_GT(test::count_vertices(LINE_SOFT, around), 0);
  EXPECT_GE(test::count_vertices(TEXT_MUTED, around), 480);  // 80 segments, two triangles each
  EXPECT_EQ(test::count_vertices(WHITE, around), 0);
  ui.click(*state, shell, "gear");
  EXPECT_EQ(state->screen, Screen::Settings);
  // On the settings screen the glyph is white even without hover.
  ui.move(*state, shell, ImVec2(600, 300));
  EXPECT_GE(test::count_vertices(WHITE, around), 480);
  EXPECT_GT(test::count_vertices(LINE_SOFT, around), 0);
  ui.click(*state, shell, "logo");
  EXPECT_EQ(state->screen, Screen::Main);
}

TEST(Gear, ToothProfile) {
  constexpr float pi = std::numbers::pi_v<float>;
  EXPECT_FLOAT_EQ(gear_outer_radius(-pi / 2), 5.94f);        // x = 0: between teeth
  EXPECT_FLOAT_EQ(gear_outer_radius(pi / 8), 8.64f);         // x = 0.5: top of a tooth
  EXPECT_FLOAT_EQ(gear_outer_radius(pi / 8 + 2 * pi), 8.64f);
  const float mid_flank = (0.5f + (0.099f + 0.18f) / 2) / 8 * 2 * pi;
  EXPECT_NEAR(gear_outer_radius(mid_flank), 8.64f - 2.7f / 2, 1e-3);
  // Eight teeth in a turn.
  int teeth = 0;
  bool up = false;
  for (int i = 0; i < 800; ++i) {
    const bool high = gear_outer_radius(i / 800.0f * 2 * pi) > 8;
    if (high && !up) ++teeth;
    up = high;
  }
  EXPECT_EQ(teeth, 8);
}

TEST_F(Chrome, GearMeshStaysInsideItsRing) {
  ui.frame(*state, shell);
  const Rect gear = *logged_hit_area("gear");
  const ImVec2 c = centre_of(gear);
  const ImDrawData* data = ImGui::GetDrawData();
  int n = 0;
  for (int l = 0; l < data->CmdListsCount; ++l)
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
      if (v.col == TEXT_MUTED && v.pos.x >= gear.min.x && v.pos.x <= gear.max.x && v.pos.y >= gear.min.y &&
          v.pos.y <= gear.max.y) {
        const float r = std::hypot(v.pos.x - c.x, v.pos.y - c.y);
        EXPECT_GE(r, 2.88f - 1e-3f);
        EXPECT_LE(r, 8.64f + 1e-3f);
        ++n;
      }
  EXPECT_EQ(n, 80 * 6);
}

TEST_F(Chrome, LinksOpenTheirSettingsAndShopFallsBack) {
  state->settings.shop = "";
  state->settings.telegram = "https://t.example/kest";
  state->settings.vk = "";
  state->settings.discord = "https://d.example/invite";
  for (const char* id : {"shop", "telegram", "vk", "discord"}) ui.click(*state, shell, id);
  ASSERT_EQ(opened.size(), 4u);
  EXPECT_EQ(opened[0], deploy::SHOP_PAGE_URL);
  EXPECT_EQ(opened[1], "https://t.example/kest");
  EXPECT_EQ(opened[2], "");  // used as stored, without a fallback
  EXPECT_EQ(opened[3], "https://d.example/invite");
  state->settings.shop = "https://shop.example/x";
  ui.click(*state, shell, "shop");
  EXPECT_EQ(opened.back(), "https://shop.example/x");
  EXPECT_EQ(shop_link(state->settings), "https://shop.example/x");
}

TEST_F(Chrome, SidebarGeometry) {
  const Rect logo = *logged_hit_area("logo");
  EXPECT_FLOAT_EQ(logo.min.x, 36 - 21);
  EXPECT_FLOAT_EQ(logo.min.y, 44);
  EXPECT_FLOAT_EQ(logo.width(), 42);
  const float my = 290;
  EXPECT_FLOAT_EQ(centre_of(*logged_hit_area("shop")).y, my - 78);
  const float capsule_top = my + 20 - 71;
  EXPECT_FLOAT_EQ(logged_hit_area("telegram")->min.y, capsule_top + 8);
  EXPECT_FLOAT_EQ(logged_hit_area("vk")->min.y, capsule_top + 52);
  EXPECT_FLOAT_EQ(logged_hit_area("discord")->min.y, capsule_top + 96);
  EXPECT_FLOAT_EQ(logged_hit_area("discord")->width(), 38);
}

// The alphas of the vertices that draw a texture in the last frame.
std::set<int> alphas_of(ImTextureID texture) {
  std::set<int> alphas;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.TextureId != texture || cmd.UserCallback != nullptr) continue;
      for (unsigned int i = 0; i < cmd.ElemCount; ++i) {
        const ImDrawVert& v = list->VtxBuffer[list->IdxBuffer[cmd.IdxOffset + i] + cmd.VtxOffset];
        alphas.insert(static_cast<int>((v.col >> IM_COL32_A_SHIFT) & 0xFF));
        EXPECT_EQ(v.col & 0x00FFFFFFu, IM_COL32(107, 107, 107, 0));
      }
    }
  }
  return alphas;
}

TEST_F(Chrome, BackgroundCrossFades) {
  for (std::size_t i = 0; i < 4; ++i) state->slides[i] = reinterpret_cast<ImTextureID>(0x100 + i);
  world.now = state->started_at + 3s;
  ui.frame(*state, shell);
  EXPECT_EQ(alphas_of(state->slides[0]), std::set<int>{255});
  EXPECT_TRUE(alphas_of(state->slides[1]).empty());

  world.now = state->started_at + 6400ms;  // half way through the fade
  ui.frame(*state, shell);
  EXPECT_EQ(alphas_of(state->slides[0]), std::set<int>{255});
  EXPECT_EQ(alphas_of(state->slides[1]), std::set<int>{127});

  world.now = state->started_at + 8s;  // slide 2 alone
  ui.frame(*state, shell);
  EXPECT_TRUE(alphas_of(state->slides[0]).empty());
  EXPECT_EQ(alphas_of(state->slides[1]), std::set<int>{255});

  // A missing slide is skipped; the rest of the window still draws.
  state->slides[1] = nullptr;
  ui.frame(*state, shell);
  EXPECT_NE(logged_hit_area("gear"), nullptr);
}

TEST_F(Chrome, PanelFillOnlyWhereNoPictureHidesIt) {
  // The fill's corner: a vertex of the panel colour at the window's top left.
  const auto corners = [] { return test::count_vertices(IM_COL32(5, 5, 6, 255), ImVec2(-1, -1), ImVec2(1, 1)); };
  world.now = state->started_at + 3s;
  ui.frame(*state, shell);
  EXPECT_GT(corners(), 0) << "no picture: the panel is filled";
  state->slides[0] = reinterpret_cast<ImTextureID>(0x100);
  ui.frame(*state, shell);
  EXPECT_EQ(corners(), 0) << "slide 1 covers the panel";
  world.now = state->started_at + 9s;  // slide 2 is current, and missing
  ui.frame(*state, shell);
  EXPECT_GT(corners(), 0);
}

TEST(Textures, EveryEmbeddedPictureLoadsWithItsSize) {
  test::World world;
  auto state = make_app_state(world.services(), "title");
  test::FakeShell shell;
  world.now = state->started_at;
  load_textures(*state, shell);
  ASSERT_EQ(shell.textures.size(), 6u);  // the first slide only; the others when the slideshow reaches them
  for (const auto at : {5s, 13s, 21s}) {
    world.now = state->started_at + at;
    keep_needed_slides(*state, shell);
  }
  ASSERT_EQ(shell.textures.size(), 9u);
  const std::pair<int, int> sizes[] = {{128, 128}, {48, 48},   {50, 50},   {64, 64},  {50, 50},
                                       {1024, 578}, {1024, 576}, {1024, 577}, {1024, 578}};
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(shell.textures[i].width, sizes[i].first) << i;
    EXPECT_EQ(shell.textures[i].height, sizes[i].second) << i;
    EXPECT_EQ(shell.textures[i].rgba.size(), static_cast<std::size_t>(sizes[i].first * sizes[i].second * 4));
  }
  for (ImTextureID t : {state->logo, state->shop_icon, state->telegram_icon, state->vk_icon, state->discord_icon})
    EXPECT_NE(t, nullptr);
  // The icons are white glyphs on transparency.
  const platform::Image& shop = shell.textures[1];
  EXPECT_EQ(shop.rgba[3], 0);  // corner
  const std::size_t middle = (32 * 48 + 24) * 4;  // inside the bag, below its slot
  EXPECT_EQ(shop.rgba[middle + 3], 255);
  EXPECT_EQ(shop.rgba[middle], 255);
}

// The fake shell's ids: 0x1000 + the number of textures made so far.
ImTextureID nth_texture(std::size_t n) { return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(0x1000 + n)); }

TEST(Textures, OnlyTheSlidesDrawnTakeMemory) {
  test::World world;
  auto state = make_app_state(world.services(), "title");
  test::FakeShell shell;
  world.now = state->started_at;
  load_textures(*state, shell);  // textures 1 to 5: logo and icons; 6: slide 1
  struct Step {
    std::chrono::milliseconds at;
    std::array<bool, 4> loaded;
    std::size_t made;                    // textures made so far
    std::vector<std::size_t> destroyed;  // which of them were given back, in order
  };
  const Step steps[] = {
      {0ms, {true, false, false, false}, 6, {}},
      {4800ms, {true, false, false, false}, 6, {}},       // not yet fading
      {4900ms, {true, true, false, false}, 7, {}},        // 1 fades into 2: both drawn
      {7990ms, {true, true, false, false}, 7, {}},
      {8000ms, {false, true, false, false}, 7, {6}},      // 2 alone: 1 given back
      {12900ms, {false, true, true, false}, 8, {6}},
      {16000ms, {false, false, true, false}, 8, {6, 7}},
      {29000ms, {true, false, false, true}, 10, {6, 7, 8}},  // a jump: 4 fading into 1, both made anew
      {32500ms, {true, false, false, false}, 10, {6, 7, 8, 10}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    world.now = state->started_at + s.at;
    keep_needed_slides(*state, shell);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(state->slides[i] != nullptr, s.loaded[i]) << "slide " << i + 1;
    EXPECT_EQ(shell.textures.size(), s.made);
    std::vector<ImTextureID> destroyed;
    for (std::size_t n : s.destroyed) destroyed.push_back(nth_texture(n));
    EXPECT_EQ(shell.destroyed, destroyed);
  }
  EXPECT_EQ(state->slides[0], nth_texture(9));
}

TEST(Textures, ScaledToFit) {
  auto logo = platform::decode_image(embedded_asset("logo.png"));
  auto slide = platform::decode_image(embedded_asset("s1.jpg"));
  auto shop = platform::decode_image(embedded_asset("shop.png"));
  ASSERT_TRUE(std::holds_alternative<platform::Image>(logo) && std::holds_alternative<platform::Image>(slide) &&
              std::holds_alternative<platform::Image>(shop));
  struct Case {
    const platform::Image* image;
    int max_side, width, height;
  };
  const Case cases[] = {
      {&std::get<platform::Image>(logo), 128, 128, 128},
      {&std::get<platform::Image>(slide), 128, 128, 72},
      {&std::get<platform::Image>(shop), 128, 48, 48},  // already fits: the same pixels
      {&std::get<platform::Image>(shop), 0, 48, 48},
  };
  for (const Case& c : cases) {
    const platform::Image out = platform::scaled_to_fit(*c.image, c.max_side);
    EXPECT_EQ(out.width, c.width);
    EXPECT_EQ(out.height, c.height);
    ASSERT_EQ(out.rgba.size(), static_cast<std::size_t>(c.width * c.height * 4));
    if (c.width == c.image->width) {
      EXPECT_EQ(out.rgba.data(), c.image->rgba.data());
    }
  }
  // A white glyph on transparency stays white where it shows and clear where it does not.
  const platform::Image small = platform::scaled_to_fit(std::get<platform::Image>(shop), 24);
  EXPECT_EQ(small.rgba[3], 0);
  const std::size_t middle = (16 * 24 + 12) * 4;
  EXPECT_GT(small.rgba[middle + 3], 200);
  EXPECT_GT(small.rgba[middle], 240);
}

TEST(Textures, UndecodablePictureGivesItsMessageAndNoTexture) {
  const unsigned char junk[] = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  const auto decoded = decode_texture("s9", junk);
  ASSERT_TRUE(std::holds_alternative<std::string>(decoded));
  const std::string& line = std::get<std::string>(decoded);
  EXPECT_TRUE(line.starts_with("kest: failed to decode texture s9: ")) << line;
  EXPECT_TRUE(line.ends_with("\n"));
  EXPECT_GT(line.size(), std::string("kest: failed to decode texture s9: \n").size());

  test::FakeShell shell;
#if !defined(_WIN32)
  // On Windows the line goes to the Win32 error handle, which the test cannot capture.
  ::testing::internal::CaptureStderr();
#endif
  EXPECT_EQ(load_texture_from_bytes(shell, "s9", junk), nullptr);
#if !defined(_WIN32)
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
#endif
  EXPECT_TRUE(shell.textures.empty());
  EXPECT_TRUE(embedded_asset("no-such-file.png").empty());
}

}  // namespace
}  // namespace kest

namespace kest {
namespace {

// At 150 % a point is 1.5 pixels. Glyphs are baked at the scale and must start on
// whole pixels vertically (they have no vertical oversampling), or every other
// line of text is smeared across two pixel rows.
TEST(Sharpness, TextLandsOnWholePixelsAt150Percent) {
  test::World world;
  auto state = make_app_state(world.services(), "title");
  test::FakeShell shell;
  shell.scale = 1.5f;
  test::HeadlessUi ui(1.5f);
  state->launch_options_edit = "-high -nolog";
  state->launch_error = "Не найден C:\\Games\\Rust\\RustClient.exe";
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  const ImFontAtlasCustomRect* lines = atlas->GetCustomRectByIndex(atlas->PackIdLines);
  ASSERT_NE(lines, nullptr);
  auto check = [&](const char* screen) {
    const ImVec2 white = atlas->TexUvWhitePixel;
    int glyph_vertices = 0;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
      const ImDrawList* list = data->CmdLists[l];
      for (const ImDrawCmd& cmd : list->CmdBuffer) {
        if (cmd.TextureId != atlas->TexID || cmd.UserCallback != nullptr) continue;
        for (unsigned int i = 0; i < cmd.ElemCount; ++i) {
          const ImDrawVert& v = list->VtxBuffer[list->IdxBuffer[cmd.IdxOffset + i] + cmd.VtxOffset];
          const float u = v.uv.x * atlas->TexWidth, w = v.uv.y * atlas->TexHeight;
          if (v.uv.x == white.x && v.uv.y == white.y) continue;
          if (u >= lines->X && u <= lines->X + lines->Width && w >= lines->Y && w <= lines->Y + lines->Height) continue;
          ++glyph_vertices;
          const float py = v.pos.y * 1.5f;
          EXPECT_NEAR(py, std::round(py), 0.01) << screen << " vertex at " << v.pos.x << "," << v.pos.y << " uv " << u << "," << w << " col " << std::hex << v.col;
        }
      }
    }
    EXPECT_GT(glyph_vertices, 400) << screen;
  };
  ui.frames(*state, shell, 2);
  check("main");
  ui.move(*state, shell, centre_of(*logged_hit_area("gear")));  // with its hover text
  check("main with hover text");
  ui.click(*state, shell, "gear");
  ui.move(*state, shell, ImVec2(600, 300));
  check("settings");
  ui.click(*state, shell, "args_full");
  ui.area(*state, shell, "save");  // scrolled by the wheel
  check("settings, scrolled");
}

}  // namespace
}  // namespace kest

namespace kest {
namespace {

// The window moved to a monitor with another scale: the application bakes its
// fonts again for it, and the next frames draw with them, in the same logical
// layout.
TEST(Rescale, FontsAreBakedAgainAtTheNewScale) {
  struct Case {
    float from, to;
  };
  const Case cases[] = {{1.0f, 1.5f}, {1.5f, 1.0f}, {1.0f, 2.0f}, {1.25f, 1.75f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    test::World world;
    test::FakeShell shell;
    shell.scale = c.from;
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1020, 580);
    io.DeltaTime = 1.0f / 60.0f;
    std::unique_ptr<window::App> app = create_app_state(shell, "title", "fake", world.services());
    EXPECT_FLOAT_EQ(font(Family::segoe, 14)->FontSize, 14 * c.from);

    app->rescale(c.to);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);  // what the shell uploads next
    ASSERT_NE(pixels, nullptr);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(1)));
    EXPECT_FLOAT_EQ(font_scale(), c.to);
    EXPECT_FLOAT_EQ(font(Family::segoe, 14)->FontSize, 14 * c.to);
    EXPECT_FLOAT_EQ(font(Family::segoe_bold, 72)->FontSize, 72 * c.to);
    EXPECT_FLOAT_EQ(io.FontGlobalScale, 1.0f / c.to);
    EXPECT_EQ(font_misses(), 0u);
    // The names' glyphs come along.
    EXPECT_NE(font(Family::segoe, 14)->FindGlyphNoFallback(0x0219), nullptr);  // ș
    // The next frame draws the same layout in points.
    ImGui::NewFrame();
    app->update(shell);
    ImGui::Render();
    const Rect* gear = logged_hit_area("gear");
    ASSERT_NE(gear, nullptr);
    EXPECT_FLOAT_EQ(gear->min.y, 580 - 54);
    app.reset();
    ImGui::DestroyContext(context);
  }
}

}  // namespace
}  // namespace kest
