include(GoogleTest)

# kelvarin_add_test(name SOURCES a.cpp ... LIBS lib ... LABELS unit|pulseaudio|... TIMEOUT seconds
#                   [SERIAL] [RESOURCE_LOCK name])
# Every test gets a timeout; peer tests carry the label of the peer they start. SERIAL runs the
# tests alone, for measurements of timing that a loaded machine would bend; RESOURCE_LOCK only
# keeps the tests that name the same lock from running at the same time.
function(kelvarin_add_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  # A sanitizer tree runs only the tests that need no peer but the local test server and a
  # tmpfs; it does not build the others.
  if(KELVARIN_SANITIZE AND NOT T_LABELS MATCHES "^(unit|server|tmpfs)$")
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE KELVARIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             KELVARIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  set(lock)
  if(T_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 30
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} RUN_SERIAL ${serial} ${lock})
endfunction()
