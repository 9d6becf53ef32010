// OpenGL textures for the ImGui OpenGL 3 backend, shared by the GLFW and WGL shells.
// The caller's GL context must be current.
#pragma once

#include <vector>

#include <imgui.h>

#include "platform/image.h"

namespace kest::platform::gl {

// A 2D texture from unmultiplied RGBA pixels: linear filtering, clamp to edge, no
// mipmaps. Its name is kept in `owned`; nullptr when GL refuses the texture.
ImTextureID create_texture(const Image& image, std::vector<unsigned int>& owned);

// Deletes one texture of `owned`; others are left alone.
void delete_texture(ImTextureID texture, std::vector<unsigned int>& owned);

void delete_textures(std::vector<unsigned int>& owned);

// Replaces the ImGui backend's font texture (RGBA, made from the atlas) with one
// of a single channel read as white with that channel as alpha: a quarter of the
// memory, the same picture. Needs OpenGL 3.3 or ARB_texture_swizzle; without
// them, or when GL refuses, the backend's texture stays. Call after the backend
// has made its device objects and before the atlas's pixels are released.
void use_single_channel_font_texture(std::vector<unsigned int>& owned);

// Viewport over the whole framebuffer, cleared with the RGBA colour.
void clear(int framebuffer_width, int framebuffer_height, const float rgba[4]);

}  // namespace kest::platform::gl
