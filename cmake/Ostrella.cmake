# Helpers that declare the project's targets in one way.

include(GoogleTest)

# ostrella_gtest_entries(TARGET PREFIX): one ctest entry per test of the
# GoogleTest executable TARGET, named "PREFIX.Suite.Test". Every test makes
# its own folders, ports and buses, so entries may run side by side.
function(ostrella_gtest_entries target prefix)
  gtest_discover_tests(${target} TEST_PREFIX "${prefix}." PROPERTIES TIMEOUT 300 DISCOVERY_TIMEOUT 60)
endfunction()

add_library(ostrella_warnings INTERFACE)
target_compile_options(ostrella_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough -Werror)

# ostrella_library(NAME [DEPS ...] [TEST_DEPS ...])
# One shared library per folder: every *.cpp of the folder except tests
# (*_test.cpp), fuzz targets (*_fuzz.cpp) and program entry points
# (*main.cpp). Its alias is ostrella::NAME; its tests become one executable
# NAME_tests, with one ctest entry per test ("NAME.Suite.Test") so that
# ctest -j runs them side by side. Shared, so that a process holds one copy
# of each: the control panel and the bridge it loads share one settings
# store, one class table and one log identity.
function(ostrella_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "(_test|_fuzz|main)\\.cpp$")
  if(sources)
    add_library(ostrella_${name} SHARED ${sources})
    target_include_directories(ostrella_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(ostrella_${name} PUBLIC ${ARG_DEPS} PRIVATE ostrella_warnings)
  else()
    # A folder that holds only headers so far.
    add_library(ostrella_${name} INTERFACE)
    target_include_directories(ostrella_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(ostrella_${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(ostrella::${name} ALIAS ostrella_${name})

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(BUILD_TESTING AND tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ostrella_${name} ${ARG_TEST_DEPS}
      GTest::gmock GTest::gtest_main ostrella_warnings)
    ostrella_gtest_entries(${name}_tests ${name})
  endif()

  if(OSTRELLA_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
    foreach(fuzzer ${fuzzers})
      get_filename_component(fname ${fuzzer} NAME_WE)
      add_executable(${fname} ${fuzzer})
      target_compile_options(${fname} PRIVATE -fsanitize=fuzzer)
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${fname} PRIVATE ostrella_${name})
    endforeach()
  endif()
endfunction()

# ostrella_program(NAME SOURCES ... DEPS ...): a program of the suite.
function(ostrella_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ostrella_warnings)
endfunction()
