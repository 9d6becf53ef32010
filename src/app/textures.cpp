#include "app/textures.h"

#include "app/app_state.h"
#include "app/assets.h"
#include "app/window.h"
#include "platform/process.h"
#include "platform/window_shell.h"

namespace kest {

std::variant<platform::Image, std::string> decode_texture(std::string_view name,
                                                          std::span<const unsigned char> bytes) {
  auto decoded = platform::decode_image(bytes);
  if (auto* why = std::get_if<std::string>(&decoded))
    return "kest: failed to decode texture " + std::string(name) + ": " + *why + "\n";
  auto& image = std::get<platform::Image>(decoded);
  if (image.width == 0 || image.height == 0) return "kest: empty texture " + std::string(name) + "\n";
  return std::move(image);
}

ImTextureID load_texture_from_bytes(platform::Shell& shell, std::string_view name,
                                    std::span<const unsigned char> bytes) {
  auto decoded = decode_texture(name, bytes);
  if (auto* line = std::get_if<std::string>(&decoded)) {
    platform::write_stderr(*line);
    return nullptr;
  }
  return shell.create_texture(std::get<platform::Image>(decoded));
}

void load_textures(AppState& state, platform::Shell& shell) {
  auto load = [&](std::string_view name, const char* file) {
    return load_texture_from_bytes(shell, name, embedded_asset(file));
  };
  state.logo = load("logo", "logo.png");
  state.shop_icon = load("shop", "shop.png");
  state.telegram_icon = load("tg", "tg.png");
  state.vk_icon = load("vk", "vk.png");
  state.discord_icon = load("dc", "dc.png");
  state.slides[0] = load("s1", "s1.jpg");
  state.slides[1] = load("s2", "s2.jpg");
  state.slides[2] = load("s3", "s3.jpg");
  state.slides[3] = load("s4", "s4.jpg");
}

}  // namespace kest
