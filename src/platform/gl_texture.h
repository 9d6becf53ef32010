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

void delete_textures(std::vector<unsigned int>& owned);

// Viewport over the whole framebuffer, cleared with the RGBA colour.
void clear(int framebuffer_width, int framebuffer_height, const float rgba[4]);

}  // namespace kest::platform::gl
