/*
 * Wraps ImGui's OpenGL 3 backend and uploads the textures it draws with. Steps passes its work to
 * the helpers here, and one list, textures_, records the picture textures and the single-channel
 * font texture so that shutdown can delete them. Each upload made here goes through
 * upload_texture, which turns a GL error into the name 0. The order is init, upload_fonts once the
 * fonts are installed, new_frame and draw for each frame, and shutdown last.
 */
#include "window/opengl.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>

#include <imgui_impl_opengl3.h>

#ifdef _WIN32
#include <windows.h>  // GL/gl.h on Windows needs its calling-convention macros
#endif
#include <GL/gl.h>

#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F  // OpenGL 1.2; Windows' gl.h stops at 1.1
#endif
#ifndef GL_R8
#define GL_R8 0x8229  // OpenGL 3.0
#endif
#ifndef GL_TEXTURE_SWIZZLE_RGBA
#define GL_TEXTURE_SWIZZLE_RGBA 0x8E46  // OpenGL 3.3, ARB_texture_swizzle
#endif

namespace kest::window::gl {

namespace {

// A new texture with linear filtering: `fill` sets what else it needs and uploads
// the pixels. The texture bound before stays bound; 0 when OpenGL reported an
// error (the texture is deleted then).
GLuint upload_texture(const std::function<void()>& fill) {
  // Errors left by earlier calls would be taken for this upload's (a bounded
  // loop: a lost context may report one for ever).
  for (int i = 0; i < 8 && glGetError() != GL_NO_ERROR; ++i) {
  }
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  // GL's default minifying filter needs mipmaps; with only level 0 uploaded, the texture would be
  // incomplete and sample as black.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // The new texture is bound while `fill` runs, so calls on GL_TEXTURE_2D land on it; an error
  // from one of them shows in the glGetError below and costs the whole texture.
  fill();
  const bool ok = texture != 0 && glGetError() == GL_NO_ERROR;
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  if (!ok && texture != 0) glDeleteTextures(1, &texture);
  return ok ? texture : 0;
}

// Expects width * height * 4 bytes in `image.rgba`, 24 for a 2 x 3 picture: glTexImage2D reads
// that many without knowing the vector's size. The GL name travels inside the ImTextureID as an
// integer.
ImTextureID create_texture(const platform::Image& image, std::vector<unsigned int>& owned) {
  const GLuint texture = upload_texture([&] {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);  // RGBA rows are whole multiples of 4 bytes
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.rgba.data());
  });
  if (texture == 0) return nullptr;
  owned.push_back(texture);
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture));
}

// The list decides: nullptr becomes 0, which is never recorded, and a handle deleted earlier is no
// longer found, so neither reaches GL.
void delete_texture(ImTextureID texture, std::vector<unsigned int>& owned) {
  const auto name = static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(texture));
  const auto it = std::find(owned.begin(), owned.end(), name);
  if (it == owned.end()) return;
  glDeleteTextures(1, &name);
  owned.erase(it);
}

void delete_textures(std::vector<unsigned int>& owned) {
  if (!owned.empty()) glDeleteTextures(static_cast<GLsizei>(owned.size()), owned.data());
  owned.clear();
}

// A version string starting "4.6" passes at once; "3.1" is too old and goes on to the extension
// list, as does a string that does not begin with two numbers.
bool has_texture_swizzle() {
  const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  int major = 0, minor = 0;
  if (version != nullptr && std::sscanf(version, "%d.%d", &major, &minor) == 2 &&
      (major > 3 || (major == 3 && minor >= 3)))
    return true;
  // A compatibility context lists its extensions in one string.
  const char* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  while (glGetError() != GL_NO_ERROR) {
  }
  return extensions != nullptr && std::strstr(extensions, "GL_ARB_texture_swizzle") != nullptr;
}

// The replacement is uploaded before the backend's texture is destroyed, so each early return
// leaves text drawable with the old one.
void use_single_channel_font_texture(std::vector<unsigned int>& owned) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas->GetTexDataAsAlpha8(&pixels, &width, &height);
  if (pixels == nullptr || width <= 0 || height <= 0 || !has_texture_swizzle()) return;
  const GLuint texture = upload_texture([&] {
    // Sampling gives red, green and blue as 1 and alpha from the stored byte: 128 reads as about
    // (1, 1, 1, 0.5).
    const GLint white_with_alpha[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, white_with_alpha);
    // Rows are one byte per pixel: with alignment 4, GL would step 512 bytes for a row of 510 and
    // skew the glyphs.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  });
  if (texture == 0) return;
  ImGui_ImplOpenGL3_DestroyFontsTexture();  // also clears the atlas's texture id
  // Must follow the destroy call, which would wipe the new id.
  atlas->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture)));
  owned.push_back(texture);
}

void clear(int framebuffer_width, int framebuffer_height, const float rgba[4]) {
  glViewport(0, 0, framebuffer_width, framebuffer_height);
  glClearColor(rgba[0], rgba[1], rgba[2], rgba[3]);
  glClear(GL_COLOR_BUFFER_BIT);
}

}  // namespace

std::optional<std::string> Steps::init() {
  if (!ImGui_ImplOpenGL3_Init("#version 130")) return std::string("OpenGL 3: the OpenGL functions could not be loaded");
  backend_ = true;
  return std::nullopt;
}

// Keeping the backend's RGBA texture is not an error, so only a failure of the backend's own
// objects is returned.
std::optional<std::string> Steps::upload_fonts() {
  if (!ImGui_ImplOpenGL3_CreateDeviceObjects()) return std::string("OpenGL 3: shaders or font texture could not be created");
  use_single_channel_font_texture(textures_);
  return std::nullopt;
}

std::optional<std::string> Steps::reupload_fonts() {
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  if (!ImGui_ImplOpenGL3_CreateFontsTexture()) return std::string("OpenGL 3: the font texture could not be created");
  return std::nullopt;
}

void Steps::new_frame() { ImGui_ImplOpenGL3_NewFrame(); }

void Steps::draw(int framebuffer_width, int framebuffer_height, ImDrawData* data, const std::array<float, 4>& clear_rgba) {
  clear(framebuffer_width, framebuffer_height, clear_rgba.data());
  ImGui_ImplOpenGL3_RenderDrawData(data);
}

ImTextureID Steps::create_texture(const platform::Image& image) { return gl::create_texture(image, textures_); }

void Steps::destroy_texture(ImTextureID texture) { delete_texture(texture, textures_); }

// A second call returns at once because backend_ is false by then, so an owner may call this
// before the destructor does.
void Steps::shutdown() {
  if (!backend_) return;
  delete_textures(textures_);
  ImGui_ImplOpenGL3_Shutdown();
  backend_ = false;
}

}  // namespace kest::window::gl
