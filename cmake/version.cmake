# The launcher's version is project(VERSION) in CMakeLists.txt and nothing else:
# the version text of the program, the Windows resource script and application
# manifest, and what the tests and scripts compare against are made from it here.
if(NOT PROJECT_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+(\\.[0-9]+)?$")
  message(FATAL_ERROR "project(VERSION ${PROJECT_VERSION}): three or four numbers expected")
endif()
set(KEST_VERSION "${PROJECT_VERSION}")
set(_tweak "${PROJECT_VERSION_TWEAK}")
if(_tweak STREQUAL "")
  set(_tweak 0)
endif()
# Windows wants four numbers: "1,2,5,0" in the resource script, "1.2.5.0" in the manifest.
set(KEST_VERSION_RC "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},${_tweak}")
set(KEST_VERSION_MANIFEST "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${_tweak}")

# The version after `version` with the same number of characters (1.2.5 -> 1.2.6,
# 1.2.9 -> 1.3.0): the self-update tests make a newer build by replacing the
# version text inside the executable, which keeps its length.
function(kest_next_version version out_var)
  string(LENGTH "${version}" len)
  set(result "")
  set(carry 1)
  math(EXPR i "${len} - 1")
  while(i GREATER_EQUAL 0)
    string(SUBSTRING "${version}" ${i} 1 c)
    if(carry AND c MATCHES "[0-9]")
      if(c EQUAL 9)
        set(c 0)
      else()
        math(EXPR c "${c} + 1")
        set(carry 0)
      endif()
    endif()
    set(result "${c}${result}")
    math(EXPR i "${i} - 1")
  endwhile()
  if(carry)
    message(FATAL_ERROR "version ${version} has no successor of the same length for the tests")
  endif()
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()
kest_next_version("${KEST_VERSION}" KEST_NEXT_VERSION)
kest_next_version("${KEST_NEXT_VERSION}" KEST_AFTER_NEXT_VERSION)

set(_version_dir "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/src/core/version.cpp.in" "${_version_dir}/version.cpp" @ONLY)
configure_file("${CMAKE_SOURCE_DIR}/src/platform/win32/kestlauncher.rc.in" "${_version_dir}/kestlauncher.rc" @ONLY)
configure_file("${CMAKE_SOURCE_DIR}/src/platform/win32/kestlauncher.manifest.in" "${_version_dir}/kestlauncher.manifest" @ONLY)
# For the whole-program tests and scripts/run: KEST_VERSION=... lines, for `source`.
file(CONFIGURE OUTPUT "${_version_dir}/version.env" CONTENT
"KEST_VERSION=@KEST_VERSION@
KEST_NEXT_VERSION=@KEST_NEXT_VERSION@
KEST_AFTER_NEXT_VERSION=@KEST_AFTER_NEXT_VERSION@
" @ONLY)
# For the unit tests (tests/CMakeLists.txt puts the folder on their include path).
file(CONFIGURE OUTPUT "${_version_dir}/tests/launcher_versions.h" CONTENT
"// Made by cmake/version.cmake from project(VERSION).
#pragma once

namespace kest::test {

// Versions after the launcher's own (core/version.h), each newer than the one
// before and of the same length.
inline constexpr char NEXT_LAUNCHER_VERSION[] = \"@KEST_NEXT_VERSION@\";
inline constexpr char AFTER_NEXT_LAUNCHER_VERSION[] = \"@KEST_AFTER_NEXT_VERSION@\";

}  // namespace kest::test
" @ONLY)
set(KEST_LAYER_EXTRA_core "${_version_dir}/version.cpp")
