# cmake -DCHECK=check-floors.cmake -DSCRATCH=folder -P check-floors-test.cmake
#
# The floors check against small trees of its own: each case writes one file
# that includes one header, and the check must pass or refuse as the case
# says. The rooms are those of the house in miniature: a product floor
# (vocabulary), one above it (service), and test support above both.
cmake_minimum_required(VERSION 3.25)

set(house_rooms "vocabulary;service;tests/support/test-signer;tests/e2e")

# case name | file | the header it includes | passes or refuses | rooms (optional)
set(cases
  "product file including the test signer|service/install_locations.cpp|tests/support/test-signer/test_signer.h|refuses"
  "product header including the test signer|service/install_locations.h|tests/support/test-signer/test_signer.h|refuses"
  "product fuzzer including the test signer|service/locations_fuzz.cpp|tests/support/test-signer/test_signer.h|refuses"
  "product file including a floor above|vocabulary/constants.h|service/install_locations.h|refuses"
  "product file including a floor beneath|service/install_locations.cpp|vocabulary/constants.h|passes"
  "unit test including the test signer|service/install_locations_test.cpp|tests/support/test-signer/test_signer.h|passes"
  "testing helper including the test signer|service/testing/signed_files.h|tests/support/test-signer/test_signer.h|passes"
  "test support including a product floor|tests/support/test-signer/test_signer.cpp|service/install_locations.h|passes"
  "test support including a test floor above it|tests/support/test-signer/test_signer.cpp|tests/e2e/scenario.h|refuses"
  "product room listed above the test support|service/install_locations.cpp|vocabulary/constants.h|refuses|vocabulary,tests/support/test-signer,service"
)

set(failures "")
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 file)
  list(GET fields 2 header)
  list(GET fields 3 expected)
  list(LENGTH fields field_count)
  set(rooms "${house_rooms}")
  if(field_count GREATER 4)
    list(GET fields 4 rooms)
    string(REPLACE "," ";" rooms "${rooms}")
  endif()

  set(tree ${SCRATCH}/case-${index})
  file(REMOVE_RECURSE ${tree})
  file(WRITE ${tree}/${file} "#include <string>\n\n#include \"${header}\"\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} "-DROOMS=${rooms}" -P ${CHECK}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0)
    set(outcome passes)
  else()
    set(outcome refuses)
  endif()
  if(NOT outcome STREQUAL expected)
    list(APPEND failures "${name}: the check ${outcome}, expected it ${expected}\n${output}")
  elseif(outcome STREQUAL "refuses" AND field_count EQUAL 4
         AND NOT output MATCHES "${file} includes ${header}")
    list(APPEND failures "${name}: refused without naming the include\n${output}")
  endif()
  file(REMOVE_RECURSE ${tree})
  math(EXPR index "${index} + 1")
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
list(LENGTH cases count)
message(STATUS "${count} cases as expected")
