# The compiler warnings every target of the project is built with: an
# interface target that each target links, so a library or tool taken into
# another build (the fuzz project, a packager's tree) brings its warnings
# with it and nothing is set for code that is not ours.
#
#   target_link_libraries(<target> PRIVATE ucp_warnings)
#
# UCODEPUSH_WERROR turns them into errors (CI builds that way).
if(NOT TARGET ucp_warnings)
  add_library(ucp_warnings INTERFACE)
  target_compile_options(ucp_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    $<$<BOOL:${UCODEPUSH_WERROR}>:-Werror>)
endif()
