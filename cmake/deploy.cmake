# Reads the deployment profile and turns its values into one generated header.
set(_profile "${CMAKE_SOURCE_DIR}/deploy/${KEST_DEPLOY_PROFILE}.cmake")
if(NOT EXISTS "${_profile}")
  message(FATAL_ERROR "deployment profile not found: ${_profile}")
endif()
include("${_profile}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_profile}")

foreach(var KEST_MIRROR_RU_ADDRESS KEST_MIRROR_NL_ADDRESS KEST_DEFAULT_SERVER_ADDRESS
            KEST_DISCORD_URL KEST_TELEGRAM_URL KEST_VK_URL KEST_SHOP_URL KEST_SHOP_PAGE_URL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "deployment profile ${KEST_DEPLOY_PROFILE} does not set ${var}")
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

configure_file("${CMAKE_SOURCE_DIR}/cmake/deploy_config.h.in"
               "${CMAKE_BINARY_DIR}/generated/deploy_config.h" @ONLY)
