# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DFIXTURES_DIR=... -P check-place-settings.cmake
# Configures the project with launchd label, plist name and support folder
# values that would leave their place or their command line, one at a time,
# and checks that each configure fails naming the setting. Then builds the
# validator and validator-settings with other good values and checks that
# the label reaches the command lines and the folder and plist name the paths,
# and that none of the default places is left in the validator.

function(configure_with result_var output_var)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G Ninja ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
  set(${result_var} "${result}" PARENT_SCOPE)
  string(REPLACE "\n" " " error "${error}")
  set(${output_var} "${error}" PARENT_SCOPE)
endfunction()

foreach(setting_and_value
    "VALIDATOR_SERVICE_LABEL="
    "VALIDATOR_SERVICE_LABEL=.."
    "VALIDATOR_SERVICE_LABEL=com.example/label"
    "VALIDATOR_SERVICE_LABEL=com.example label"
    "VALIDATOR_SERVICE_LABEL=com.example|reboot"
    "VALIDATOR_SERVICE_LABEL=com.example$(id)"
    "VALIDATOR_SERVICE_PLIST_NAME=com.example.label"
    "VALIDATOR_SERVICE_PLIST_NAME=../com.example.plist"
    "VALIDATOR_SERVICE_PLIST_NAME=.plist"
    "VALIDATOR_SUPPORT_FOLDER_NAME="
    "VALIDATOR_SUPPORT_FOLDER_NAME=."
    "VALIDATOR_SUPPORT_FOLDER_NAME=.."
    "VALIDATOR_SUPPORT_FOLDER_NAME=Tarvo/../../Somewhere"
    "VALIDATOR_SUPPORT_FOLDER_NAME=Quote\"d")
  string(FIND "${setting_and_value}" "=" equals)
  string(SUBSTRING "${setting_and_value}" 0 ${equals} setting)
  file(REMOVE_RECURSE "${WORK_DIR}")
  configure_with(result error -DVALIDATOR_PRODUCT_ONLY=ON "-D${setting_and_value}")
  if(result EQUAL 0)
    message(FATAL_ERROR "configuring with '${setting_and_value}' succeeded")
  endif()
  if(NOT error MATCHES "${setting} (must|may|holds)")
    message(FATAL_ERROR "configuring with '${setting_and_value}' failed without naming it: ${error}")
  endif()
endforeach()

set(label com.example.acceptance.check)
set(plist com.example.acceptance.check.plist)
set(folder "Acceptance Check")
file(REMOVE_RECURSE "${WORK_DIR}")
configure_with(result error -DCMAKE_BUILD_TYPE=Debug -DVALIDATOR_BENCH=OFF
               "-DVALIDATOR_FIXTURES_DIR=${FIXTURES_DIR}"
               "-DVALIDATOR_SERVICE_LABEL=${label}" "-DVALIDATOR_SERVICE_PLIST_NAME=${plist}"
               "-DVALIDATOR_SUPPORT_FOLDER_NAME=${folder}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring with good values failed: ${error}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR} --target kem-validator validator-settings -j 2
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "building with good values failed: ${output}")
endif()

set(support "/Library/Application Support/${folder}")
foreach(name_and_value
    "service-label=${label}"
    "service-listing-command=sudo launchctl list | grep ${label}"
    "kickstart-command=sudo launchctl kickstart -k system/${label}"
    "support-folder=${support}"
    "service-plist-path=/Library/LaunchDaemons/${plist}"
    "service-program-path=${support}/TarvoKEMClient/VESKService"
    "record-path=${support}/TarvoKEMClient/TarvoOstrelValidatorAnalytics.json"
    "hook-program-path=${support}/Tarvo Desktop Common/TarvoOstrelClient/VESKService"
    "hook-plist-path=${support}/Tarvo Desktop Common/TarvoOstrelClient/customhook/${plist}")
  string(FIND "${name_and_value}" "=" equals)
  string(SUBSTRING "${name_and_value}" 0 ${equals} name)
  math(EXPR after "${equals} + 1")
  string(SUBSTRING "${name_and_value}" ${after} -1 expected)
  execute_process(COMMAND ${WORK_DIR}/bin/validator-settings --print-setting ${name}
                  RESULT_VARIABLE result OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0 OR NOT value STREQUAL expected)
    message(FATAL_ERROR "${name}: expected '${expected}', got '${value}' (exit ${result})")
  endif()
endforeach()

# The validator itself: its texts hold the new places and no default one.
file(STRINGS ${WORK_DIR}/bin/kem-validator texts REGEX "Library/|example|Tarvo_|tarvo")
string(JOIN "\n" texts ${texts})
foreach(wanted "${label}" "/Library/LaunchDaemons/${plist}"
               "${support}/TarvoKEMClient/VESKService")
  string(FIND "${texts}" "${wanted}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "kem-validator does not hold '${wanted}'")
  endif()
endforeach()
foreach(unwanted "Tarvo_Ostrel_Software_Integrity_Service" "com.tarvo.veskservice.plist"
                 "/Library/Application Support/Tarvo/")
  string(FIND "${texts}" "${unwanted}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "kem-validator still holds '${unwanted}'")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
