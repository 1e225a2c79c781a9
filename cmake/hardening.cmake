# Hardened builds, the way Debian builds its packages: the flags that
# dpkg-buildflags gives with every hardening feature on
# (DEB_BUILD_MAINT_OPTIONS=hardening=+all), through CMake's own settings
# where CMake has one:
#
#   feature               flags                         how
#   fortify               -D_FORTIFY_SOURCE=2           compile definition, optimised
#                                                       builds only (glibc needs -O)
#   stackprotectorstrong  -fstack-protector-strong      compile option
#   format                -Wformat -Werror=format-security  compile option
#   relro, bindnow        -Wl,-z,relro -Wl,-z,now       link options (LINKER:), full RELRO
#   pie                   -fPIE, -pie                   POSITION_INDEPENDENT_CODE with
#                                                       check_pie_supported()
#
# Where dpkg-buildflags is installed its answer is used, so a newer dpkg's
# hardening flags (such as -fstack-clash-protection or -fcf-protection) come
# along; DEB_BUILD_MAINT_OPTIONS of the environment is honoured after
# hardening=+all. Without dpkg-buildflags the table above applies. Only the
# hardening flags are taken: optimisation, debug data and the file-prefix
# map stay with CMAKE_BUILD_TYPE, and -Wdate-time is left out (the banner's
# build date is __DATE__, which SOURCE_DATE_EPOCH makes reproducible).
#
# UCODEPUSH_HARDENING=OFF leaves all of this out. The sanitizer build keeps
# everything but _FORTIFY_SOURCE, whose checked calls would hide accesses
# from AddressSanitizer.

option(UCODEPUSH_HARDENING "Build with the hardening flags of Debian's dpkg-buildflags" ON)
set(UCODEPUSH_FORTIFY_LEVEL "")

# The flags (ARGN) that match regex into out: the first group of the match
# when the regex has one, else the whole flag.
function(ucodepush_pick_flags out regex)
  set(picked "")
  foreach(flag IN LISTS ARGN)
    if(flag MATCHES "${regex}")
      if(CMAKE_MATCH_COUNT GREATER 0)
        list(APPEND picked "${CMAKE_MATCH_1}")
      else()
        list(APPEND picked "${flag}")
      endif()
    endif()
  endforeach()
  set(${out} "${picked}" PARENT_SCOPE)
endfunction()

if(UCODEPUSH_HARDENING)
  set(hardening_fortify 2)
  set(hardening_compile -fstack-protector-strong -Wformat -Werror=format-security)
  set(hardening_link -z,relro -z,now)

  find_program(UCODEPUSH_DPKG_BUILDFLAGS dpkg-buildflags)
  mark_as_advanced(UCODEPUSH_DPKG_BUILDFLAGS)
  if(UCODEPUSH_DPKG_BUILDFLAGS)
    set(maint_options "hardening=+all $ENV{DEB_BUILD_MAINT_OPTIONS}")
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${maint_options}"
                ${UCODEPUSH_DPKG_BUILDFLAGS} --get ${kind}
        OUTPUT_VARIABLE flags_${kind}
        OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE flags_result)
      if(NOT flags_result EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${flags_result})")
      endif()
      separate_arguments(flags_${kind} UNIX_COMMAND "${flags_${kind}}")
    endforeach()

    ucodepush_pick_flags(fortify_levels "^-D_FORTIFY_SOURCE=([0-9]+)$" ${flags_CPPFLAGS})
    set(hardening_fortify "")
    if(fortify_levels)
      list(GET fortify_levels -1 hardening_fortify)
    endif()
    ucodepush_pick_flags(hardening_compile
      "^-fstack-protector|^-fstack-clash-protection$|^-fcf-protection|^-mbranch-protection=|^-Wformat|^-Werror=format-security$"
      ${flags_CXXFLAGS})
    ucodepush_pick_flags(hardening_link "^-Wl,(-z,(relro|now))$" ${flags_LDFLAGS})
  endif()

  if(UCODEPUSH_SANITIZE)
    set(hardening_fortify "")
  endif()
  set(optimised_configs Release RelWithDebInfo MinSizeRel)
  if(NOT hardening_fortify STREQUAL "")
    list(JOIN optimised_configs "," configs)
    add_compile_definitions($<$<CONFIG:${configs}>:_FORTIFY_SOURCE=${hardening_fortify}>)
  endif()
  # The level this build's programs get (empty for none), which the package
  # test checks.
  if(CMAKE_BUILD_TYPE IN_LIST optimised_configs)
    set(UCODEPUSH_FORTIFY_LEVEL "${hardening_fortify}")
  endif()
  add_compile_options(${hardening_compile})
  list(TRANSFORM hardening_link PREPEND "LINKER:")
  add_link_options(${hardening_link})

  include(CheckPIESupported)
  check_pie_supported(OUTPUT_VARIABLE pie_output LANGUAGES C CXX)
  if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
    message(FATAL_ERROR "The C++ compiler cannot link position-independent executables: ${pie_output}")
  endif()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)

  list(JOIN hardening_compile " " shown_compile)
  list(JOIN hardening_link " " shown_link)
  if(UCODEPUSH_FORTIFY_LEVEL STREQUAL "")
    set(shown_fortify "no _FORTIFY_SOURCE (not an optimised build, or sanitizers)")
  else()
    set(shown_fortify "_FORTIFY_SOURCE=${UCODEPUSH_FORTIFY_LEVEL}")
  endif()
  message(STATUS "Hardening: ${shown_fortify}, ${shown_compile}, ${shown_link}, PIE")
endif()
