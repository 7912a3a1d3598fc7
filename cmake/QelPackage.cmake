# What one test holds of the machine, in ctest's job slots (scripts/test gives ctest four slots a
# core: most tests spend most of their time waiting). An end-to-end test runs several programs at
# once (Xvfb, an agent, an engine, a browser) and holds two; a unit test holds one.
set(QEL_TEST_PROCESSORS_unit 1)
set(QEL_TEST_PROCESSORS_e2e 2)

# qel_package(NAME [DEPS libs...] [TEST_DEPS libs...] [EXCLUDE files...] [TESTUTIL target]
#             [DIRS folders...] [SERIAL_E2E])
# SERIAL_E2E: the package's e2e tests run alone (they time whole programs on shaped links).
# DIRS: subfolders whose sources and tests belong to the same library and test executables (one
# source group each, so the file lists say which folder a file comes from).
#
# One static library per package folder: every *.cpp beside the call except tests and the files
# named by EXCLUDE (which a second library of the folder builds).
# Unit tests are *_test.cpp (one executable NAME_test, label "unit"); end-to-end tests are
# *_e2e_test.cpp (executable NAME_e2e, label "e2e"). Public headers are included from src/.
# Test helpers (*_testutil.cc) are compiled once, into the library qel_NAME_testutil that both
# test executables link (other packages' tests may link it too), unless TESTUTIL names a library
# that the folder already builds from them.
function(qel_package name)
  cmake_parse_arguments(P "SERIAL_E2E" "TESTUTIL" "DEPS;TEST_DEPS;EXCLUDE;DIRS" ${ARGN})
  set(srcs)
  set(unit_tests)
  set(e2e_tests)
  foreach(d . ${P_DIRS})
    get_filename_component(dir ${CMAKE_CURRENT_SOURCE_DIR}/${d} ABSOLUTE)
    file(GLOB d_srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    file(GLOB d_unit CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    file(GLOB d_e2e CONFIGURE_DEPENDS ${dir}/*_e2e_test.cpp)
    list(APPEND srcs ${d_srcs})
    list(APPEND unit_tests ${d_unit})
    list(APPEND e2e_tests ${d_e2e})
    if(NOT d STREQUAL ".")
      file(GLOB d_headers CONFIGURE_DEPENDS ${dir}/*.h)
      source_group(${d} FILES ${d_srcs} ${d_headers})
    endif()
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER unit_tests EXCLUDE REGEX "_e2e_test\\.cpp$")
  foreach(x ${P_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  file(GLOB testutil CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_testutil.cc)

  set(lib qel_${name})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${P_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE ${P_DEPS})
  endif()

  # A fuzz build has no tests.
  if(QEL_FUZZ_ONLY)
    return()
  endif()

  set(testutil_lib)
  if(P_TESTUTIL)
    set(testutil_lib ${P_TESTUTIL})
  elseif(testutil AND (unit_tests OR e2e_tests))
    set(testutil_lib ${lib}_testutil)
    add_library(${testutil_lib} STATIC ${testutil})
    target_link_libraries(${testutil_lib} PUBLIC ${lib} ${P_TEST_DEPS} GTest::gmock GTest::gtest)
    target_compile_definitions(${testutil_lib} PRIVATE
      QEL_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QEL_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  endif()

  foreach(kind unit e2e)
    if(kind STREQUAL "unit")
      set(files ${unit_tests})
      set(exe ${name}_test)
    else()
      set(files ${e2e_tests})
      set(exe ${name}_e2e)
    endif()
    if(files)
      add_executable(${exe} ${files})
      target_link_libraries(${exe} PRIVATE ${lib} ${testutil_lib} ${P_TEST_DEPS} GTest::gmock
                                           GTest::gtest_main)
      set(serial)
      if(kind STREQUAL "e2e" AND P_SERIAL_E2E)
        set(serial RUN_SERIAL TRUE)
      endif()
      gtest_discover_tests(${exe}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 30
        PROPERTIES LABELS ${kind} TIMEOUT 120 PROCESSORS ${QEL_TEST_PROCESSORS_${kind}} ${serial}
        ENVIRONMENT "QEL_BINARY_DIR=${PROJECT_BINARY_DIR}" ENVIRONMENT "QEL_TEST_LOOPBACK_ONLY=1")
      # Tests find the tree's files and the programs built beside them through these.
      target_compile_definitions(${exe} PRIVATE
        QEL_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QEL_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
    endif()
  endforeach()
endfunction()
