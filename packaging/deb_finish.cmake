# CPack pre-build script of the Debian package: runs once CPack has installed
# the files into its staging directory, before it builds the .deb. It does
# what Debian's own helpers do for a package:
#  - dh_strip: the programs, stripped by CPack, also lose the .comment and
#    .note sections (compiler identification, nothing the program needs);
#  - dh_lintian: the package's lintian overrides go to
#    usr/share/lintian/overrides/ucodepush;
#  - dh_fixperms: every directory is 0755, whatever the umask of the build
#    was (CPack makes the leading ones with the umask).
# CPack passes the CPACK_* settings of packaging/packaging.cmake.

if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT IS_DIRECTORY "${root}")
  message(FATAL_ERROR "deb_finish: no staging directory ${root}")
endif()

foreach(prog IN LISTS CPACK_UCODEPUSH_PROGRAMS)
  set(file "${root}/${CPACK_UCODEPUSH_SBINDIR}/${prog}")
  execute_process(
    COMMAND "${CPACK_UCODEPUSH_OBJCOPY}" --remove-section=.comment --remove-section=.note "${file}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "deb_finish: ${CPACK_UCODEPUSH_OBJCOPY} failed on ${file}")
  endif()
endforeach()

# file(INSTALL) would put DESTDIR in front again: plain copies.
set(overrides_dir "${root}/share/lintian/overrides")
file(MAKE_DIRECTORY "${overrides_dir}")
file(COPY_FILE "${CPACK_UCODEPUSH_LINTIAN_OVERRIDES}" "${overrides_dir}/${CPACK_PACKAGE_NAME}")
file(CHMOD "${overrides_dir}/${CPACK_PACKAGE_NAME}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
     WORLD_READ)

file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
