# Everything that is installed besides the two programs (whose own install
# rules sit beside their targets), and the Debian package built from the
# same rules with CPack.
#
#   cmake --install build                     # under CMAKE_INSTALL_PREFIX
#   (cd build && cpack -G DEB)                # ucodepush_<version>-1_<arch>.deb
#
# Layout (relative to the prefix):
#   sbin/ucodepush, sbin/ucodepush-cfs              (root tools, like sg3-utils)
#   share/man/man8/ucodepush.8.gz, ucodepush-cfs.8.gz
#   share/bash-completion/completions/ucodepush, ucodepush-cfs
#   share/doc/ucodepush/ licence texts, user guide, Debian copyright and
#                        changelog, examples/ansible/

set(UCODEPUSH_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

# The package version follows the version the banner shows. A suffix (beta)
# sorts before the release with Debian's "~".
set(UCODEPUSH_PACKAGE_VERSION
    "${UCODEPUSH_VERSION_MAJOR}.${UCODEPUSH_VERSION_MINOR}.${UCODEPUSH_VERSION_BUILD}")
if(NOT UCODEPUSH_VERSION_SUFFIX STREQUAL "")
  string(REPLACE "_" "." suffix "${UCODEPUSH_VERSION_SUFFIX}")
  string(APPEND UCODEPUSH_PACKAGE_VERSION "~${suffix}")
endif()
set(UCODEPUSH_DEB_RELEASE 1)
set(UCODEPUSH_DEB_VERSION "${UCODEPUSH_PACKAGE_VERSION}-${UCODEPUSH_DEB_RELEASE}")
# The version as the banner prints it (0.4.3, or 0.4.0-beta-3 with a suffix).
if(UCODEPUSH_VERSION_SUFFIX STREQUAL "")
  set(UCODEPUSH_BANNER_VERSION "${UCODEPUSH_PACKAGE_VERSION}")
else()
  set(UCODEPUSH_BANNER_VERSION
      "${UCODEPUSH_VERSION_MAJOR}.${UCODEPUSH_VERSION_MINOR}.0-${UCODEPUSH_VERSION_SUFFIX}-${UCODEPUSH_VERSION_BUILD}")
endif()

set(UCODEPUSH_PACKAGE_MAINTAINER "ucodepush maintainers <maintainers@ucodepush.invalid>"
    CACHE STRING "Maintainer field of the Debian package and its changelog")

find_program(UCODEPUSH_GZIP gzip REQUIRED)

# --- bash completion -------------------------------------------------------
# Where bash-completion loads completions from, relative to the install
# prefix: its pkg-config file knows, with the prefix set to ours; without it
# the usual place under the data directory.
if(NOT DEFINED UCODEPUSH_BASH_COMPLETION_DIR)
  set(completion_dir "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    set(marker "/ucodepush-install-prefix")
    execute_process(
      COMMAND ${PKG_CONFIG_EXECUTABLE} --define-variable=prefix=${marker}
              --variable=completionsdir bash-completion
      OUTPUT_VARIABLE pc_dir
      OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE pc_result
      ERROR_QUIET)
    # Only a directory under the prefix keeps the install relocatable (CPack
    # installs under /usr); anything else falls back to the usual place.
    if(pc_result EQUAL 0 AND pc_dir MATCHES "^${marker}/(.+)$")
      set(completion_dir "${CMAKE_MATCH_1}")
    endif()
  endif()
  set(UCODEPUSH_BASH_COMPLETION_DIR "${completion_dir}"
      CACHE STRING "Install directory of the bash completions, relative to the prefix")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/completion/ucodepush ${PROJECT_SOURCE_DIR}/completion/ucodepush-cfs
        DESTINATION ${UCODEPUSH_BASH_COMPLETION_DIR})

# --- manual pages ----------------------------------------------------------
# Section 8: both programs are administration tools that need root. The
# pages are compressed with gzip -9n (no name, no time stamp), as Debian
# wants them, so the same sources give the same bytes.
set(UCODEPUSH_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(man_gz)
foreach(page ucodepush.8 ucodepush-cfs.8)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${UCODEPUSH_MAN_DIR}/${page} @ONLY)
  add_custom_command(
    OUTPUT ${UCODEPUSH_MAN_DIR}/${page}.gz
    COMMAND ${UCODEPUSH_GZIP} -9 -n -k -f ${page}
    WORKING_DIRECTORY ${UCODEPUSH_MAN_DIR}
    DEPENDS ${UCODEPUSH_MAN_DIR}/${page}
    COMMENT "Compressing manual page ${page}")
  list(APPEND man_gz ${UCODEPUSH_MAN_DIR}/${page}.gz)
endforeach()

# --- Debian changelog and copyright ----------------------------------------
set(UCODEPUSH_DEB_DOC_DIR ${CMAKE_BINARY_DIR}/packaging)
configure_file(${UCODEPUSH_PACKAGING_DIR}/changelog.Debian.in
               ${UCODEPUSH_DEB_DOC_DIR}/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${UCODEPUSH_DEB_DOC_DIR}/changelog.Debian.gz
  COMMAND ${UCODEPUSH_GZIP} -9 -n -k -f changelog.Debian
  WORKING_DIRECTORY ${UCODEPUSH_DEB_DOC_DIR}
  DEPENDS ${UCODEPUSH_DEB_DOC_DIR}/changelog.Debian
  COMMENT "Compressing the Debian changelog")

add_custom_target(ucp_package_docs ALL DEPENDS ${man_gz} ${UCODEPUSH_DEB_DOC_DIR}/changelog.Debian.gz)

install(FILES ${man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/resources/EULA.txt
              ${PROJECT_SOURCE_DIR}/resources/LGPL-3.txt
              ${PROJECT_SOURCE_DIR}/docs/user-guide.md
              ${PROJECT_SOURCE_DIR}/docs/report.md
              ${PROJECT_SOURCE_DIR}/docs/report.schema.json
              ${UCODEPUSH_PACKAGING_DIR}/copyright
              ${UCODEPUSH_DEB_DOC_DIR}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/contrib/ansible
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# --- the Debian package ----------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ucodepush)
set(CPACK_PACKAGE_VENDOR "Corvane Corporation")
set(CPACK_PACKAGE_VERSION ${UCODEPUSH_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "${UCODEPUSH_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware download tool for SCSI, SAS and SATA drives")
set(CPACK_PACKAGE_DESCRIPTION
    "ucodepush puts new firmware (microcode) into disk drives through the Linux\n"
    "SCSI generic driver (/dev/sg*): SCSI and SAS drives with WRITE BUFFER, SATA\n"
    "drives behind a SCSI/ATA Translation layer with ATA DOWNLOAD MICROCODE. It\n"
    "lists the drives it finds, can pick each drive's firmware from an\n"
    "enciphered rules file and verifies the revision afterwards. Its exit code\n"
    "tells the outcome, for scripts and rollout tools.\n"
    "\n"
    "ucodepush-cfs writes, reads and checks the rules files.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_PACKAGE_RELEASE ${UCODEPUSH_DEB_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${UCODEPUSH_PACKAGE_MAINTAINER}")
# Runtime dependencies (libc, libstdc++, libssl, zlib) from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "lsscsi, sg3-utils")

# After CPack has installed into its staging directory: what Debian's
# dh_strip and dh_lintian would do (packaging/deb_finish.cmake).
set(CPACK_PRE_BUILD_SCRIPTS ${UCODEPUSH_PACKAGING_DIR}/deb_finish.cmake)
set(CPACK_UCODEPUSH_OBJCOPY "${CMAKE_OBJCOPY}")
set(CPACK_UCODEPUSH_LINTIAN_OVERRIDES ${UCODEPUSH_PACKAGING_DIR}/lintian-overrides)
set(CPACK_UCODEPUSH_PROGRAMS ucodepush ucodepush-cfs)
set(CPACK_UCODEPUSH_SBINDIR ${CMAKE_INSTALL_SBINDIR})

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/\\\\.cache/")

include(CPack)

# What the packaging tests need to know of this build, read by them at run
# time (this file is included after the test folders are configured).
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/packaging/package.env CONTENT
"UCODEPUSH_DEB_VERSION='${UCODEPUSH_DEB_VERSION}'
UCODEPUSH_BANNER_VERSION='${UCODEPUSH_BANNER_VERSION}'
UCODEPUSH_MAN_DIR='${UCODEPUSH_MAN_DIR}'
UCODEPUSH_BASH_COMPLETION_DIR='${UCODEPUSH_BASH_COMPLETION_DIR}'
UCODEPUSH_CPACK_CONFIG='${CMAKE_BINARY_DIR}/CPackConfig.cmake'
UCODEPUSH_LINTIAN_INFO_TAGS='${UCODEPUSH_PACKAGING_DIR}/lintian-info-tags'
UCODEPUSH_HARDENING='${UCODEPUSH_HARDENING}'
UCODEPUSH_FORTIFY_LEVEL='${UCODEPUSH_FORTIFY_LEVEL}'
UCODEPUSH_CXX_COMPILER_ID='${CMAKE_CXX_COMPILER_ID}'
")
