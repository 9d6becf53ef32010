/*
 * Turns the embedded picture files into textures and keeps only the slides in use loaded. Bytes
 * are decoded to pixels, checked, optionally shrunk and handed to the window shell; a failure
 * gives a null texture instead of stopping the program. load_textures fills the logo and icons in
 * the shared state, then the first slides. After that keep_needed_slides has to be called as time
 * passes, since it swaps slides by the slideshow's clock.
 */
#include "app/textures.h"

#include "app/app_state.h"
#include "app/assets.h"
#include "app/chrome.h"
#include "app/slideshow.h"
#include "app/window.h"
#include "platform/process.h"
#include "window/window_shell.h"

namespace kest {

std::variant<platform::Image, std::string> decode_texture(std::string_view name,
                                                          std::span<const unsigned char> bytes) {
  auto decoded = platform::decode_image(bytes);
  if (auto* why = std::get_if<std::string>(&decoded))
    return "kest: failed to decode texture " + std::string(name) + ": " + *why + "\n";
  auto& image = std::get<platform::Image>(decoded);
  if (image.width == 0 || image.height == 0) return "kest: empty texture " + std::string(name) + "\n";
  // `image` refers into a local variant, so the return would copy the pixels without the explicit
  // move.
  return std::move(image);
}

ImTextureID load_texture_from_bytes(window::Shell& shell, std::string_view name,
                                    std::span<const unsigned char> bytes, int max_side) {
  auto decoded = decode_texture(name, bytes);
  if (auto* line = std::get_if<std::string>(&decoded)) {
    platform::write_stderr(*line);
    return nullptr;
  }
  const platform::Image& image = std::get<platform::Image>(decoded);
  // The default of 0 keeps the picture's own size.
  if (max_side > 0) return shell.create_texture(platform::scaled_to_fit(image, max_side));
  return shell.create_texture(image);
}

namespace {

struct SlideAsset {
  const char* name;
  const char* file;
};
// Indexed in step with state.slides and state.slide_broken, so those must not outgrow this table.
constexpr SlideAsset kSlides[4] = {{"s1", "s1.jpg"}, {"s2", "s2.jpg"}, {"s3", "s3.jpg"}, {"s4", "s4.jpg"}};

// Frees before it loads, so at most two slides are held at once. Fading from 3 to 0 drops 1 and 2,
// then loads whichever of 0 and 3 is absent.
void keep_slides(AppState& state, window::Shell& shell, const SlideshowState& show) {
  for (std::size_t i = 0; i < state.slides.size(); ++i) {
    const bool needed = i == show.current || (show.fading && i == show.next);
    ImTextureID& texture = state.slides[i];
    if (!needed && texture != nullptr) {
      shell.destroy_texture(texture);
      texture = nullptr;
    }
  }
  for (std::size_t i = 0; i < state.slides.size(); ++i) {
    const bool needed = i == show.current || (show.fading && i == show.next);
    if (!needed || state.slides[i] != nullptr || state.slide_broken[i]) continue;
    state.slides[i] = load_texture_from_bytes(shell, kSlides[i].name, embedded_asset(kSlides[i].file));
    // Remembers a failure, so that a bad slide is not decoded and reported again on each call.
    state.slide_broken[i] = state.slides[i] == nullptr;
  }
}

}  // namespace

void keep_needed_slides(AppState& state, window::Shell& shell) {
  keep_slides(state, shell, slideshow(elapsed_seconds(state)));
}

void load_textures(AppState& state, window::Shell& shell) {
  auto load = [&](std::string_view name, const char* file) {
    return load_texture_from_bytes(shell, name, embedded_asset(file));
  };
  // The logo is drawn 42 points wide: 128 pixels serve up to three times the
  // base display scale, and look better than 500 sampled down on the fly.
  state.logo = load_texture_from_bytes(shell, "logo", embedded_asset("logo.png"), LOGO_TEXTURE_SIDE);
  state.shop_icon = load("shop", "shop.png");
  state.telegram_icon = load("tg", "tg.png");
  state.vk_icon = load("vk", "vk.png");
  state.discord_icon = load("dc", "dc.png");
  keep_needed_slides(state, shell);
}

}  // namespace kest
