include(GoogleTest)

# The tests' own code is compiled with light optimisation and line tables only: full debug
# information and -O2 took two thirds of a test unit's compile time, and the tests' speed comes
# from the libraries they test, which keep the build's own flags.
set(KELVARIN_TEST_COMPILE_OPTIONS -O1 -g1)

# kelvarin_test_headers(target): the headers that every test unit includes (the test framework,
# the JSON library, fmt and the standard library's heavy parts) compiled once per test target
# instead of once per test file; parsing them was about half of a test object's compile time.
# The header costs about one unit's compile itself, so only the large test targets use one.
set(KELVARIN_PCH_MIN_UNITS 6)
function(kelvarin_test_headers target)
  target_precompile_headers(${target} PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
    <atomic> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <string>
    <string_view> <thread> <vector>)
  # ccache caches units that use a precompiled header only when told that the header's macros
  # and time stamps may be left out of its check.
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endfunction()

# kelvarin_add_test(name SOURCES a.cpp ... LIBS lib ... LABELS unit|pulseaudio|... TIMEOUT seconds
#                   [SERIAL] [RESOURCE_LOCK name] [FILTER -pattern:...] [REALTIME pattern ...])
# Every test gets a timeout; peer tests carry the label of the peer they start. SERIAL runs the
# tests alone, for measurements of timing that a loaded machine would bend; RESOURCE_LOCK only
# keeps the tests that name the same lock from running at the same time. FILTER (negative
# GoogleTest patterns) limits the tests registered with CTest (a helper test that another test
# starts itself stays out). REALTIME names the cases (GoogleTest patterns) that time or decode
# real audio or processes against a bound: they get the label fidelity as well, so they run in
# the serial fidelity stage and leave the parallel one.
function(kelvarin_add_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT;RESOURCE_LOCK;FILTER" "SOURCES;LIBS;LABELS;REALTIME" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${KELVARIN_TEST_COMPILE_OPTIONS})
  # A sanitizer tree runs only the tests that need no peer but the local test server and a
  # tmpfs; it does not build the others.
  if(KELVARIN_SANITIZE AND NOT T_LABELS MATCHES "^(unit|server|tmpfs)$")
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE KELVARIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             KELVARIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  list(LENGTH T_SOURCES units)
  if(units GREATER_EQUAL KELVARIN_PCH_MIN_UNITS)
    kelvarin_test_headers(${name})
  endif()
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  set(lock)
  if(T_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  # GoogleTest's filter is "positive-negative"; FILTER holds only negative patterns.
  string(REGEX REPLACE "^-" "" excluded "${T_FILTER}")
  set(filter)
  if(T_REALTIME)
    list(JOIN T_REALTIME ":" realtime)
    if(excluded)
      set(filter TEST_FILTER "-${excluded}:${realtime}")
    else()
      set(filter TEST_FILTER "-${realtime}")
    endif()
  elseif(T_FILTER)
    set(filter TEST_FILTER ${T_FILTER})
  endif()
  list(GET T_LABELS 0 labels)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 30 ${filter}
    PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} RUN_SERIAL ${serial} ${lock})
  # The discovery passes properties on as a flat list, so a second label would be read as a
  # property name: the tests are registered with the first label, and a file that CTest reads
  # after the discovered tests gives them all of them.
  list(LENGTH T_LABELS label_count)
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file} "")
  if(label_count GREATER 1)
    file(APPEND ${labels_file} "foreach(t IN LISTS ${name}_TESTS)\n"
                               "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS}\")\n"
                               "endforeach()\n")
  endif()
  if(T_REALTIME)
    set(realtime_filter "${realtime}")
    if(excluded)
      set(realtime_filter "${realtime}-${excluded}")
    endif()
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 30 TEST_FILTER "${realtime_filter}" TEST_LIST ${name}_REALTIME_TESTS
      PROPERTIES LABELS fidelity TIMEOUT ${T_TIMEOUT} RESOURCE_LOCK sound_server_fidelity)
    file(APPEND ${labels_file} "foreach(t IN LISTS ${name}_REALTIME_TESTS)\n"
                               "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS};fidelity\")\n"
                               "endforeach()\n")
  endif()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()
