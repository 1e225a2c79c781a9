# Build settings: every value the product takes from the build lives here and
# reaches the code through one generated header, build_config.h.

set(UCODEPUSH_VERSION_MAJOR 0 CACHE STRING "Major version shown in the banner")
set(UCODEPUSH_VERSION_MINOR 4 CACHE STRING "Minor version shown in the banner")
set(UCODEPUSH_VERSION_BUILD 3 CACHE STRING "Build number shown in the banner")
set(UCODEPUSH_VERSION_SUFFIX "" CACHE STRING "Version suffix (such as beta); empty for a release")

# The development key pair. It is public and documented in the README: it
# protects nothing, it only lets development builds read development rule
# files. Production builds pass their own values with -D.
set(UCODEPUSH_CFS_KEY "0123456789abcdeffedcba987654321089abcdef01234567"
    CACHE STRING "Rules-file triple-DES key, 48 hex digits (K1 K2 K3)")
set(UCODEPUSH_CFS_IV "1234567890abcdef"
    CACHE STRING "Rules-file CFB initial vector, 16 hex digits")

set(UCODEPUSH_VENDOR_SIGNATURE "4b5643"
    CACHE STRING "Vendor IDENTIFY signature for LBA LOW/MID/HIGH, 6 hex digits")
set(UCODEPUSH_VENDOR_FEATURE "a5"
    CACHE STRING "Vendor IDENTIFY feature code for marked drives, 2 hex digits")
set(UCODEPUSH_VENDOR_MARKER "5a"
    CACHE STRING "Vendor marker value in IDENTIFY byte 275, 2 hex digits, not 00")
set(UCODEPUSH_SERVICE_CODE "7311"
    CACHE STRING "Listing service code compared with --tmc (signed 32-bit)")

function(ucodepush_check_uint name)
  if(NOT "${${name}}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${name} must be a non-negative decimal number, got '${${name}}'")
  endif()
endfunction()

function(ucodepush_hex_bytes name digits out)
  set(value "${${name}}")
  string(LENGTH "${value}" len)
  if(NOT value MATCHES "^[0-9A-Fa-f]+$" OR NOT len EQUAL ${digits})
    message(FATAL_ERROR "${name} must be exactly ${digits} hex digits, got '${value}'")
  endif()
  string(REGEX MATCHALL "[0-9A-Fa-f][0-9A-Fa-f]" pairs "${value}")
  list(TRANSFORM pairs PREPEND "0x")
  list(JOIN pairs ", " joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

ucodepush_check_uint(UCODEPUSH_VERSION_MAJOR)
ucodepush_check_uint(UCODEPUSH_VERSION_MINOR)
ucodepush_check_uint(UCODEPUSH_VERSION_BUILD)
if(NOT UCODEPUSH_VERSION_SUFFIX MATCHES "^[A-Za-z0-9._+~-]*$")
  message(FATAL_ERROR "UCODEPUSH_VERSION_SUFFIX may hold letters, digits and . _ + ~ - only, got '${UCODEPUSH_VERSION_SUFFIX}'")
endif()
ucodepush_hex_bytes(UCODEPUSH_CFS_KEY 48 UCODEPUSH_CFS_KEY_BYTES)
ucodepush_hex_bytes(UCODEPUSH_CFS_IV 16 UCODEPUSH_CFS_IV_BYTES)
ucodepush_hex_bytes(UCODEPUSH_VENDOR_SIGNATURE 6 UCODEPUSH_VENDOR_SIGNATURE_BYTES)
ucodepush_hex_bytes(UCODEPUSH_VENDOR_FEATURE 2 UCODEPUSH_VENDOR_FEATURE_BYTE)
ucodepush_hex_bytes(UCODEPUSH_VENDOR_MARKER 2 UCODEPUSH_VENDOR_MARKER_BYTE)
if(UCODEPUSH_VENDOR_MARKER_BYTE STREQUAL "0x00")
  message(FATAL_ERROR "UCODEPUSH_VENDOR_MARKER must not be 00: a zeroed IDENTIFY buffer would look marked")
endif()
if(NOT UCODEPUSH_SERVICE_CODE MATCHES "^-?[0-9]+$")
  message(FATAL_ERROR "UCODEPUSH_SERVICE_CODE must be a signed decimal number, got '${UCODEPUSH_SERVICE_CODE}'")
endif()
if(UCODEPUSH_SERVICE_CODE LESS -2147483648 OR UCODEPUSH_SERVICE_CODE GREATER 2147483647)
  message(FATAL_ERROR "UCODEPUSH_SERVICE_CODE must fit a signed 32-bit int, got '${UCODEPUSH_SERVICE_CODE}'")
endif()

set(UCODEPUSH_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.h.in
               ${UCODEPUSH_GENERATED_DIR}/build_config.h @ONLY)
add_library(ucp_build_config INTERFACE)
target_include_directories(ucp_build_config INTERFACE ${UCODEPUSH_GENERATED_DIR})
