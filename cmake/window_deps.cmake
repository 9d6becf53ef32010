# Outside code of the window layer and the layers above it: Dear ImGui from Debian's
# source package (unpacked by scripts/bootstrap), GLFW, OpenGL and Vulkan on the host,
# OpenGL and Direct3D 11 on Windows, and the fonts the window embeds. Included only
# when KEST_WINDOW is on, so a build of the tools alone (kest-publish on a server)
# needs none of it.

# Dear ImGui 1.86, the same sources for both targets.
set(IMGUI_DIR "${KEST_DEPS_DIR}/imgui-1.86")
if(NOT EXISTS "${IMGUI_DIR}/imgui.cpp")
  message(FATAL_ERROR "Dear ImGui sources not found in ${IMGUI_DIR}: run scripts/bootstrap")
endif()
# Some backends are built from patched copies in the build tree (Vulkan user textures,
# DirectX 11 clamped sampling, the OpenGL 3 loader's array size): see
# cmake/imgui-1.86-backends.patch. The OpenGL 3 backend is copied so that it includes
# the patched loader header beside it.
set(_imgui_patched_files imgui_impl_vulkan.cpp imgui_impl_vulkan.h imgui_impl_dx11.cpp
    imgui_impl_opengl3.cpp imgui_impl_opengl3_loader.h)
set(_imgui_patch "${CMAKE_SOURCE_DIR}/cmake/imgui-1.86-backends.patch")
set(_imgui_patched "${CMAKE_BINARY_DIR}/imgui-patched")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_imgui_patch}")
file(REMOVE_RECURSE "${_imgui_patched}.tmp")
foreach(f IN LISTS _imgui_patched_files)
  file(COPY "${IMGUI_DIR}/backends/${f}" DESTINATION "${_imgui_patched}.tmp/backends")
endforeach()
execute_process(COMMAND patch -p1 --quiet --input "${_imgui_patch}"
                WORKING_DIRECTORY "${_imgui_patched}.tmp" RESULT_VARIABLE _patch_rc)
if(NOT _patch_rc EQUAL 0)
  message(FATAL_ERROR "cmake/imgui-1.86-backends.patch does not apply to ${IMGUI_DIR}")
endif()
file(MAKE_DIRECTORY "${_imgui_patched}")
foreach(f IN LISTS _imgui_patched_files)
  file(COPY_FILE "${_imgui_patched}.tmp/backends/${f}" "${_imgui_patched}/${f}" ONLY_IF_DIFFERENT)
endforeach()
file(REMOVE_RECURSE "${_imgui_patched}.tmp")

set(_imgui_sources
  ${IMGUI_DIR}/imgui.cpp ${IMGUI_DIR}/imgui_draw.cpp ${IMGUI_DIR}/imgui_tables.cpp
  ${IMGUI_DIR}/imgui_widgets.cpp ${_imgui_patched}/imgui_impl_opengl3.cpp)
if(WIN32)
  list(APPEND _imgui_sources ${IMGUI_DIR}/backends/imgui_impl_win32.cpp ${_imgui_patched}/imgui_impl_dx11.cpp)
else()
  list(APPEND _imgui_sources ${IMGUI_DIR}/backends/imgui_impl_glfw.cpp ${_imgui_patched}/imgui_impl_vulkan.cpp)
endif()
add_library(kest_imgui STATIC ${_imgui_sources})
target_include_directories(kest_imgui SYSTEM PUBLIC ${_imgui_patched} ${IMGUI_DIR} ${IMGUI_DIR}/backends)
target_compile_definitions(kest_imgui PUBLIC IMGUI_DISABLE_OBSOLETE_FUNCTIONS IMGUI_DISABLE_OBSOLETE_KEYIO)
target_compile_options(kest_imgui PRIVATE -w)

if(WIN32)
  # d3d11, d3dcompiler, dxgi, opengl32 and dwmapi delay-loaded (cmake/third_party.cmake).
  target_link_libraries(kest_imgui PUBLIC kest_delay_loaded gdi32 imm32)
else()
  find_package(glfw3 REQUIRED)
  find_package(OpenGL REQUIRED)
  find_package(Vulkan REQUIRED)
  target_link_libraries(kest_imgui PUBLIC glfw OpenGL::GL Vulkan::Vulkan ${CMAKE_DL_LIBS})
endif()

# Fonts are embedded from the installed Debian package at build time.
set(KEST_FONT_DIR "/usr/share/fonts/truetype/open-sans" CACHE PATH "Folder with OpenSans-Regular.ttf and OpenSans-Bold.ttf")
set(KEST_FONT_FILES "${KEST_FONT_DIR}/OpenSans-Regular.ttf" "${KEST_FONT_DIR}/OpenSans-Bold.ttf")
foreach(f IN LISTS KEST_FONT_FILES)
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "font ${f} is missing: run scripts/bootstrap")
  endif()
endforeach()

# Where Open Sans lacks a character that a folder name may hold (most of Latin
# Extended-B, parts of Greek and the Cyrillic supplement, many signs), the window
# draws it from DejaVu Sans (fonts-dejavu-core). Only those blocks are kept, cut
# out with HarfBuzz's subsetter at build time: about 70 KB instead of 760 KB.
set(KEST_FALLBACK_FONT "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf" CACHE FILEPATH "Face for the characters of names that Open Sans lacks")
find_program(KEST_HB_SUBSET hb-subset)
if(NOT EXISTS "${KEST_FALLBACK_FONT}" OR NOT KEST_HB_SUBSET)
  message(FATAL_ERROR "${KEST_FALLBACK_FONT} or hb-subset (libharfbuzz-bin) is missing: run scripts/bootstrap")
endif()
set(KEST_FALLBACK_FACE "${CMAKE_BINARY_DIR}/generated/DejaVuSans-names.ttf")
add_custom_command(OUTPUT "${KEST_FALLBACK_FACE}"
  COMMAND "${KEST_HB_SUBSET}" "--unicodes=180-24F,370-3FF,400-52F,2010-205E,20A0-20BF,2100-2122,2126,2190-2191,2193-2199,2212,221E,2248,2260,2264"
          --no-hinting "--drop-tables+=GSUB,GPOS,GDEF,kern,hdmx,LTSH,VDMX"
          "--output-file=${KEST_FALLBACK_FACE}" "${KEST_FALLBACK_FONT}"
  DEPENDS "${KEST_FALLBACK_FONT}"
  COMMENT "Cutting the fallback face down to the characters of names"
  VERBATIM)
list(APPEND KEST_FONT_FILES "${KEST_FALLBACK_FACE}")
