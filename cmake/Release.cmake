# The release version of this tree: one line in VERSION at the top, in the form that updates
# compare (YYYY.MM.DD-qN). It is stamped into the programs (QEL_RELEASE_VERSION) and written as
# release-version.txt into the program folders. The commit the programs are built from is extra
# build information: a header that the programs' entry files include, rewritten at every build
# only when the commit changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/VERSION)
file(READ ${PROJECT_SOURCE_DIR}/VERSION qel_version_text)
string(STRIP "${qel_version_text}" QEL_RELEASE_VERSION)
if(NOT QEL_RELEASE_VERSION MATCHES "^[0-9][0-9][0-9][0-9]\\.[0-9][0-9]\\.[0-9][0-9]-q[0-9]+$")
  message(FATAL_ERROR "VERSION must hold a release version such as 2026.10.08-q2, got "
                      "\"${QEL_RELEASE_VERSION}\"")
endif()

set(QEL_BUILDINFO_DIR ${PROJECT_BINARY_DIR}/buildinfo)
set(QEL_BUILD_COMMIT_HEADER ${QEL_BUILDINFO_DIR}/qel_build_commit.h)
add_custom_target(qel_build_commit
  COMMAND ${CMAKE_COMMAND} -DSRC=${PROJECT_SOURCE_DIR} -DOUT=${QEL_BUILD_COMMIT_HEADER}
          -P ${PROJECT_SOURCE_DIR}/cmake/BuildCommit.cmake
  BYPRODUCTS ${QEL_BUILD_COMMIT_HEADER}
  COMMENT "Build commit" VERBATIM)

# qel_stamp_program(TARGET): the program's entry includes qel_build_commit.h.
function(qel_stamp_program target)
  add_dependencies(${target} qel_build_commit)
  target_include_directories(${target} PRIVATE ${QEL_BUILDINFO_DIR})
endfunction()
