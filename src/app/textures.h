// The window's pictures: decoding the embedded files into textures.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <imgui.h>

#include "platform/image.h"

namespace kest {

struct AppState;
namespace window {
class Shell;
}

// The logo's texture side in pixels (the picture itself is 500 × 500).
inline constexpr int LOGO_TEXTURE_SIDE = 128;

// Decodes a PNG or JPEG (recognised from the data) into RGBA pixels, or gives the
// line for the standard error stream: "kest: failed to decode texture {}: {}" or
// "kest: empty texture {}", with a line feed.
std::variant<platform::Image, std::string> decode_texture(std::string_view name, std::span<const unsigned char> bytes);

// The texture of a picture, or an empty id after writing the line above to the
// standard error stream (or when the renderer could not create it). With
// `max_side`, a larger picture is first made smaller to fit it.
ImTextureID load_texture_from_bytes(window::Shell& shell, std::string_view name,
                                    std::span<const unsigned char> bytes, int max_side = 0);

}  // namespace kest
