# Reads the deployment profile and turns its values into one generated header.

# A throw-away publisher key pair of this build folder, for profiles that sign
# their own test and demo content: made with minisign at the first configure,
# kept in <build>/publisher-key/ (never in the source tree). Sets `out_var` to
# the public key's base64 line, KEST_PUBLISHER_SECRET_KEY to the secret key file
# (unencrypted) and KEST_PUBLISHER_PUBLIC_KEY to the .pub file.
function(kest_build_publisher_key out_var)
  set(dir "${CMAKE_BINARY_DIR}/publisher-key")
  set(pub "${dir}/kest.pub")
  set(sec "${dir}/kest.key")
  if(NOT EXISTS "${pub}" OR NOT EXISTS "${sec}")
    find_program(KEST_MINISIGN minisign)
    if(NOT KEST_MINISIGN)
      message(FATAL_ERROR "minisign is missing (it makes the build's publisher key): run scripts/bootstrap")
    endif()
    file(MAKE_DIRECTORY "${dir}")
    execute_process(COMMAND "${KEST_MINISIGN}" -G -W -f -p "${pub}" -s "${sec}"
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "minisign could not make the build's publisher key: ${err}")
    endif()
  endif()
  file(STRINGS "${pub}" lines)
  list(LENGTH lines n)
  if(NOT n EQUAL 2)
    message(FATAL_ERROR "${pub} is not a minisign public key file; delete ${dir} to make a new pair")
  endif()
  list(GET lines 1 key)
  set(${out_var} "${key}" PARENT_SCOPE)
  set(KEST_PUBLISHER_SECRET_KEY "${sec}" CACHE INTERNAL "the build's throw-away publisher secret key")
  set(KEST_PUBLISHER_PUBLIC_KEY "${pub}" CACHE INTERNAL "the build's throw-away publisher public key")
endfunction()

set(KEST_PUBLISHER_SECRET_KEY "" CACHE INTERNAL "")
set(KEST_PUBLISHER_PUBLIC_KEY "" CACHE INTERNAL "")
# KEST_DEPLOY_PROFILE is a name ("production": deploy/production.cmake) or the
# path of a profile file ending in ".cmake", absolute or relative to the top of
# this repository, so a profile may live beside the publisher key, outside the
# tree. The file is read under one normalized absolute spelling: include() records
# it as a configure dependency, and a second spelling of the same file would make
# two rules for it in the Ninja build.
if(KEST_DEPLOY_PROFILE MATCHES "\\.cmake$" OR IS_ABSOLUTE "${KEST_DEPLOY_PROFILE}")
  set(_profile "${KEST_DEPLOY_PROFILE}")
else()
  set(_profile "deploy/${KEST_DEPLOY_PROFILE}.cmake")
endif()
cmake_path(ABSOLUTE_PATH _profile BASE_DIRECTORY "${CMAKE_SOURCE_DIR}" NORMALIZE)
if(NOT EXISTS "${_profile}" OR IS_DIRECTORY "${_profile}")
  message(FATAL_ERROR "deployment profile not found: ${_profile} (KEST_DEPLOY_PROFILE=${KEST_DEPLOY_PROFILE}: "
                      "a name in deploy/ or a path ending in .cmake)")
endif()
file(REAL_PATH "${_profile}" _profile)
# The profile's name in the generated header: the file's name without ".cmake".
cmake_path(GET _profile STEM KEST_DEPLOY_PROFILE_NAME)
string(REGEX REPLACE "[^A-Za-z0-9._+-]" "_" KEST_DEPLOY_PROFILE_NAME "${KEST_DEPLOY_PROFILE_NAME}")
include("${_profile}")

foreach(var KEST_MIRROR_RU_ADDRESS KEST_MIRROR_NL_ADDRESS KEST_DEFAULT_SERVER_ADDRESS
            KEST_DISCORD_URL KEST_TELEGRAM_URL KEST_VK_URL KEST_SHOP_URL KEST_SHOP_PAGE_URL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "deployment profile ${_profile} does not set ${var}")
  endif()
  if("${${var}}" MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "${var} must not contain quotes, backslashes or line breaks")
  endif()
endforeach()
foreach(var KEST_MIRROR_RU_ADDRESS KEST_MIRROR_NL_ADDRESS KEST_DEFAULT_SERVER_ADDRESS)
  if(NOT "${${var}}" MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "${var} must be a dotted IPv4 address, got '${${var}}'")
  endif()
endforeach()

# Publisher keys: one or two minisign public keys (base64 lines); none turns
# signature checks off.
if(NOT DEFINED KEST_PUBLISHER_KEYS)
  set(KEST_PUBLISHER_KEYS "")
endif()
list(LENGTH KEST_PUBLISHER_KEYS KEST_PUBLISHER_KEY_COUNT)
if(KEST_PUBLISHER_KEY_COUNT GREATER 2)
  message(FATAL_ERROR "KEST_PUBLISHER_KEYS holds ${KEST_PUBLISHER_KEY_COUNT} keys; one or two (old and new while rotating)")
endif()
set(KEST_PUBLISHER_KEYS_CXX "")
foreach(key IN LISTS KEST_PUBLISHER_KEYS)
  # "Ed", an 8-byte id and a 32-byte Ed25519 key: 42 bytes, 56 base64 characters.
  if(NOT key MATCHES "^RW[QRST][A-Za-z0-9+/]+$")
    message(FATAL_ERROR "KEST_PUBLISHER_KEYS: '${key}' is not a minisign public key (the second line of a .pub file)")
  endif()
  string(LENGTH "${key}" len)
  if(NOT len EQUAL 56)
    message(FATAL_ERROR "KEST_PUBLISHER_KEYS: '${key}' is not a minisign public key (56 characters expected)")
  endif()
  string(APPEND KEST_PUBLISHER_KEYS_CXX "\"${key}\", ")
endforeach()
if(KEST_PUBLISHER_KEY_COUNT EQUAL 0)
  message(STATUS "deployment profile ${_profile}: no publisher keys, content is not signature-checked")
endif()

configure_file("${CMAKE_SOURCE_DIR}/cmake/deploy_config.h.in"
               "${CMAKE_BINARY_DIR}/generated/deploy_config.h" @ONLY)

# Release signing (scripts/release reads generated/release-profile.txt of its
# build folder): the RFC 3161 timestamp server, and optionally where the
# operator keeps the Authenticode certificate (PKCS#12) and the file holding its
# password. Relative paths are taken from the profile's folder. The password
# itself never goes into a profile.
cmake_path(GET _profile PARENT_PATH _profile_dir)
set(_release_lines "profile_name=${KEST_DEPLOY_PROFILE_NAME}\nprofile_file=${_profile}\n")
foreach(pair "KEST_TIMESTAMP_URL;timestamp_url;url" "KEST_CODESIGN_PKCS12;codesign_pkcs12;path"
             "KEST_CODESIGN_PASSWORD_FILE;codesign_password_file;path")
  list(GET pair 0 var)
  list(GET pair 1 key)
  list(GET pair 2 kind)
  if(NOT DEFINED ${var})
    set(${var} "")
  endif()
  set(value "${${var}}")
  if(value MATCHES "[\"\\\\\n\r]")
    message(FATAL_ERROR "${var} must not contain quotes, backslashes or line breaks")
  endif()
  if(kind STREQUAL "url" AND NOT value STREQUAL "" AND NOT value MATCHES "^https?://[^ ]+$")
    message(FATAL_ERROR "${var} must be an http:// or https:// address, got '${value}'")
  endif()
  if(kind STREQUAL "path" AND NOT value STREQUAL "")
    cmake_path(ABSOLUTE_PATH value BASE_DIRECTORY "${_profile_dir}" NORMALIZE)
  endif()
  string(APPEND _release_lines "${key}=${value}\n")
endforeach()
file(WRITE "${CMAKE_BINARY_DIR}/generated/release-profile.txt" "${_release_lines}")
