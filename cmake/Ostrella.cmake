# Helpers that declare the project's targets in one way.

include(GoogleTest)
include(GNUInstallDirs)

# The installed layout: programs in bin, every library of the suite (the
# folders' libraries and the exported ones the programs load by file name)
# in a private folder that no other program searches, data in share/ostrella.
# Programs find the libraries through a RUNPATH relative to their own
# folder, so the tree works under any prefix.
set(OSTRELLA_INSTALL_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/ostrella)
set(OSTRELLA_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/ostrella)
file(RELATIVE_PATH OSTRELLA_PRIVATE_LIBDIR_FROM_BINDIR
  /root/${CMAKE_INSTALL_BINDIR} /root/${OSTRELLA_INSTALL_PRIVATE_LIBDIR})
set(CMAKE_INSTALL_RPATH_USE_LINK_PATH OFF)

# ostrella_install_library(TARGET): installs the shared library TARGET into
# the private library folder, where it finds the suite's other libraries
# beside itself. ostrella_install_exported_libraries() calls it for every
# library not installed otherwise.
function(ostrella_install_library target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN" OSTRELLA_INSTALLED ON)
  install(TARGETS ${target} LIBRARY DESTINATION ${OSTRELLA_INSTALL_PRIVATE_LIBDIR})
  set_property(GLOBAL APPEND PROPERTY OSTRELLA_INSTALLED_TARGETS ${target})
endfunction()

# ostrella_install_exported_libraries(): installs every shared library that
# a folder of the product declared itself (such as libOEBridge.so), so that
# a new one needs no rule of its own. Libraries of tests/ and bench/ and
# those left out of the default build stay behind.
function(ostrella_install_exported_libraries)
  set(pending ${PROJECT_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdir ${subdirs})
      if(NOT subdir MATCHES "^${PROJECT_SOURCE_DIR}/(tests|bench)(/|$)")
        list(APPEND pending ${subdir})
      endif()
    endforeach()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      get_target_property(installed ${target} OSTRELLA_INSTALLED)
      get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
      if(type MATCHES "^(SHARED|MODULE)_LIBRARY$" AND NOT installed AND NOT excluded)
        ostrella_install_library(${target})
      endif()
    endforeach()
  endwhile()
endfunction()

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
    ostrella_install_library(ostrella_${name})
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

# ostrella_exported_library(NAME SOURCES ... DEPS ...): a library that a
# host loads by file name (libOEBridge.so, ...): only its C exports are
# visible; the suite's libraries it needs are the host's own shared ones. It
# is never unmapped while threads of it may run, and it names libc itself
# (an exports file may call nothing of libc directly, and a shared library
# must still depend on it).
function(ostrella_exported_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ostrella_warnings)
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${name} PRIVATE -Wl,-z,nodelete -Wl,--no-undefined LINKER:--push-state,--no-as-needed,-lc,--pop-state)
endfunction()

# ostrella_program(NAME SOURCES ... DEPS ...): a program of the suite,
# installed into bin; it finds the suite's libraries in the private folder.
function(ostrella_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ostrella_warnings)
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN/${OSTRELLA_PRIVATE_LIBDIR_FROM_BINDIR}")
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_property(GLOBAL APPEND PROPERTY OSTRELLA_INSTALLED_TARGETS ${name})
endfunction()
