# Fails when a file under src/ includes a header of a layer it may not use, or,
# below the window layer, a header of the GUI's libraries (Dear ImGui, GLFW,
# OpenGL, Vulkan, Direct3D).
# Layers, lowest first; each may include itself and everything listed for it:
#   common <- platform <- core <- cdn, server_status <- update <- app <- main
#   common <- platform <- window <- app
# cdn and server_status sit side by side and do not include each other; window
# sits beside core and the layers on it, and includes none of them.
# Run: cmake -DSOURCE_DIR=<tree> -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(allowed_common common)
set(allowed_platform common platform)
set(allowed_core common platform core deploy_config.h)
set(allowed_cdn ${allowed_core} cdn)
set(allowed_server_status ${allowed_core} server_status)
set(allowed_update ${allowed_core} cdn server_status update)
set(allowed_window common platform window)
set(allowed_app ${allowed_update} window app)
set(allowed_main ${allowed_app} main)
set(layers common platform core cdn server_status update window app main)
# The layers that may include the GUI's libraries, and those libraries' headers.
set(gui_layers window app main)
set(gui_header_regex "^(imgui[^/]*|GLFW/.*|GL/.*|vulkan/.*|d3d[^/]*|dxgi[^/]*)$")

set(violations "")
file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.cpp")
list(SORT files)
foreach(rel IN LISTS files)
  string(REGEX MATCH "^[^/]+" layer "${rel}")
  if(NOT layer IN_LIST layers)
    string(APPEND violations "  src/${rel}: folder '${layer}' is not a known layer\n")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/src/${rel}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    string(REGEX MATCH "^[^/]+" target "${header}")
    if(NOT target IN_LIST allowed_${layer})
      string(APPEND violations "  src/${rel}: includes \"${header}\", above or beside layer '${layer}'\n")
    endif()
  endforeach()
  if(NOT layer IN_LIST gui_layers)
    file(STRINGS "${SOURCE_DIR}/src/${rel}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*<")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>.*" "\\1" header "${line}")
      if(header MATCHES "${gui_header_regex}")
        string(APPEND violations "  src/${rel}: includes <${header}>, a GUI library that only window, app and main may use\n")
      endif()
    endforeach()
  endif()
endforeach()

if(violations)
  message(FATAL_ERROR "includes that break the layering:\n${violations}")
endif()
list(LENGTH files count)
message(STATUS "layering holds for ${count} files")
