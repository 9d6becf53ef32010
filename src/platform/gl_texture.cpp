/*
 * Turns RGBA images into OpenGL textures for ImGui, frees them and clears the frame.
 * create_texture appends each name it makes to the caller's list, which delete_textures later
 * empties; both need a current GL context that knows those names.
 */
#include "platform/gl_texture.h"

#include <cstdint>

#ifdef _WIN32
#include <windows.h>  // GL/gl.h on Windows needs its calling-convention macros
#endif
#include <GL/gl.h>

#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F  // OpenGL 1.2; Windows' gl.h stops at 1.1
#endif

namespace kest::platform::gl {

ImTextureID create_texture(const Image& image, std::vector<unsigned int>& owned) {
  // Old errors are drained so that the check below sees only this upload's; the cap ends the loop
  // when glGetError keeps reporting one, as it may without a current context.
  for (int i = 0; i < 8 && glGetError() != GL_NO_ERROR; ++i) {
  }
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);  // RGBA rows are whole multiples of 4 bytes
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               image.rgba.data());
  const bool ok = texture != 0 && glGetError() == GL_NO_ERROR;
  // The caller's binding comes back on failure too.
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  if (!ok) {
    if (texture != 0) glDeleteTextures(1, &texture);
    return nullptr;
  }
  owned.push_back(texture);
  // The name travels as a pointer value: texture 5 becomes address 5, and nullptr stays free for
  // failure.
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture));
}

void delete_textures(std::vector<unsigned int>& owned) {
  if (!owned.empty()) glDeleteTextures(static_cast<GLsizei>(owned.size()), owned.data());
  owned.clear();
}

void clear(int framebuffer_width, int framebuffer_height, const float rgba[4]) {
  glViewport(0, 0, framebuffer_width, framebuffer_height);
  glClearColor(rgba[0], rgba[1], rgba[2], rgba[3]);
  glClear(GL_COLOR_BUFFER_BIT);
}

}  // namespace kest::platform::gl
