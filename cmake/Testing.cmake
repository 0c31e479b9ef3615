# validator_add_test(NAME SOURCES file... LIBS target... [DEPENDS target...]
#                    [LABELS label...])
# Not in a fuzz build, nor in a macOS build, which makes the product alone.
# DEPENDS names executables the tests run, so they are built first; LABELS
# are ctest labels for every case (e.g. e2e for the sandbox tests).
# One GoogleTest executable per library; ctest discovers its cases.
function(validator_add_test name)
  if(VALIDATOR_FUZZ OR VALIDATOR_PRODUCT_ONLY)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEPENDS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  target_compile_definitions(${name} PRIVATE
    VALIDATOR_FIXTURES_DIR="${VALIDATOR_FIXTURES_DIR}"
    VALIDATOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(properties ENVIRONMENT "VALIDATOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  set_target_properties(${name} PROPERTIES
    CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/run-test-isolated)
  # Listing the cases runs the executable when ctest starts, perhaps beside
  # another preset's suite on a busy machine: give it far more than the 5 s
  # it is allowed by default, or a slow start would drop every case.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES ${properties})
endfunction()

# validator_add_fuzzer(NAME SOURCES file... LIBS target...)
# Built only with VALIDATOR_FUZZ (clang, libFuzzer).
function(validator_add_fuzzer name)
  if(NOT VALIDATOR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VALIDATOR_FUZZERS ${name})
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt, in
# name order: each is one tool, benchmark, test-support library or test set.
function(validator_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} *)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
