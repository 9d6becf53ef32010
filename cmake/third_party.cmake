# Outside code below the window: header-only libraries through a shim include folder,
# libsodium and the platform's libraries. What only the window and the layers above
# it need (Dear ImGui, GLFW, OpenGL, Vulkan, Direct3D, fonts) is in window_deps.cmake.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# Header-only libraries reach both targets through a folder that holds only them,
# so the cross build never sees the rest of the host's /usr/include.
set(KEST_SHIM_DIR "${CMAKE_BINARY_DIR}/shim-include")
foreach(lib nlohmann stb)
  if(NOT EXISTS "/usr/include/${lib}")
    message(FATAL_ERROR "/usr/include/${lib} is missing: run scripts/bootstrap")
  endif()
  file(COPY "/usr/include/${lib}" DESTINATION "${KEST_SHIM_DIR}")
endforeach()
add_library(kest_shim INTERFACE)
target_include_directories(kest_shim SYSTEM INTERFACE "${KEST_SHIM_DIR}")

# libsodium (Ed25519, BLAKE2b, scrypt for the minisign formats): Debian's
# libsodium-dev on the host; for Windows a static library that scripts/bootstrap
# cross-builds from Debian's source package into .deps/libsodium-mingw.
add_library(kest_sodium INTERFACE)
if(WIN32)
  set(KEST_SODIUM_DIR "${KEST_DEPS_DIR}/libsodium-mingw")
  if(NOT EXISTS "${KEST_SODIUM_DIR}/lib/libsodium.a" OR NOT EXISTS "${KEST_SODIUM_DIR}/include/sodium.h")
    message(FATAL_ERROR "libsodium for Windows not found in ${KEST_SODIUM_DIR}: run scripts/bootstrap")
  endif()
  target_include_directories(kest_sodium SYSTEM INTERFACE "${KEST_SODIUM_DIR}/include")
  target_link_libraries(kest_sodium INTERFACE "${KEST_SODIUM_DIR}/lib/libsodium.a")
  target_compile_definitions(kest_sodium INTERFACE SODIUM_STATIC)
else()
  find_path(KEST_SODIUM_INCLUDE sodium.h)
  find_library(KEST_SODIUM_LIBRARY sodium)
  if(NOT KEST_SODIUM_INCLUDE OR NOT KEST_SODIUM_LIBRARY)
    message(FATAL_ERROR "libsodium (libsodium-dev) is missing: run scripts/bootstrap")
  endif()
  target_include_directories(kest_sodium SYSTEM INTERFACE "${KEST_SODIUM_INCLUDE}")
  target_link_libraries(kest_sodium INTERFACE "${KEST_SODIUM_LIBRARY}")
endif()

if(WIN32)
  # The system DLLs outside KnownDLLs are delay-loaded (cmake/delay_load.cmake);
  # the others (gdi32, imm32, shell32, ole32, shlwapi, ws2_32, user32,
  # advapi32, kernel32, ntdll, msvcrt) always come from System32. The window layer's
  # (d3d11, d3dcompiler, dxgi, opengl32, dwmapi) are made here too, for
  # cmake/window_deps.cmake to link.
  include(${CMAKE_CURRENT_LIST_DIR}/delay_load.cmake)
  kest_delay_load(kest_delay_loaded winhttp bcrypt dwmapi d3d11 d3dcompiler dxgi opengl32)
  set(KEST_PLATFORM_LIBS kest_delay_loaded shell32 ole32 uuid shlwapi ws2_32 user32 advapi32 ntdll)
else()
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  set(KEST_PLATFORM_LIBS CURL::libcurl OpenSSL::Crypto)
endif()

# GoogleTest, built from the sources Debian ships (so the cross build gets it too).
# The tests drive the whole launcher, window included: a build without the window
# has none.
if(KEST_WINDOW)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
endif()
