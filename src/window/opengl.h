// The OpenGL 3 steps that the GLFW and the WGL renderer share: ImGui's OpenGL 3
// backend, the font texture, textures of pictures, clearing and drawing. Each
// renderer adds only its context and its present. The caller's GL context must be
// current for every call.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "platform/image.h"

namespace kest::window::gl {

class Steps {
 public:
  Steps() = default;
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;
  // Calls shutdown(): the context must still be current.
  ~Steps() { shutdown(); }

  // Starts ImGui's OpenGL 3 backend (GLSL 130).
  std::optional<std::string> init();
  // Shaders and font texture, once the application has installed its fonts. The
  // backend's RGBA font texture is replaced with one of a single channel read as
  // white with that channel as alpha: a quarter of the memory, the same picture.
  // Needs OpenGL 3.3 or ARB_texture_swizzle; without them, or when GL refuses,
  // the backend's texture stays.
  std::optional<std::string> upload_fonts();
  // The fonts were baked again (another display scale): the old texture goes.
  std::optional<std::string> reupload_fonts();
  void new_frame();
  // Viewport over the whole framebuffer, cleared with the RGBA colour, and the
  // frame drawn; the caller presents it.
  void draw(int framebuffer_width, int framebuffer_height, ImDrawData* data, const std::array<float, 4>& clear);
  // A 2D texture from unmultiplied RGBA pixels: linear filtering, clamp to edge, no
  // mipmaps; nullptr when GL refuses the texture.
  ImTextureID create_texture(const platform::Image& image);
  // Deletes one texture of create_texture; others are left alone.
  void destroy_texture(ImTextureID texture);
  // Deletes the textures and stops the backend (nothing when init did not succeed).
  void shutdown();

 private:
  bool backend_ = false;
  std::vector<unsigned int> textures_;
};

}  // namespace kest::window::gl
