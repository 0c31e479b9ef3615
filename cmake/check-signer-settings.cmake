# cmake -DSOURCE_DIR=... -DWORK_DIR=... -P check-signer-settings.cmake
# Configures the project with signer settings a code requirement cannot
# express, one at a time, and checks that each configure fails naming the
# setting.
foreach(setting_and_value
    "VALIDATOR_SIGNER_ORGANIZATION=Back\\slash Ltd"
    "VALIDATOR_SIGNER_COMMON_NAME=Developer ID Application: Trailing\\"
    "VALIDATOR_SIGNER_TEAM_ID=T4RV0K\\M9Q")
  string(FIND "${setting_and_value}" "=" equals)
  string(SUBSTRING "${setting_and_value}" 0 ${equals} setting)
  file(REMOVE_RECURSE "${WORK_DIR}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G Ninja
            -DVALIDATOR_PRODUCT_ONLY=ON "-D${setting_and_value}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
  file(REMOVE_RECURSE "${WORK_DIR}")
  if(result EQUAL 0)
    message(FATAL_ERROR "configuring with ${setting_and_value} succeeded")
  endif()
  string(REPLACE "\n" " " error "${error}")
  if(NOT error MATCHES "${setting} holds a backslash")
    message(FATAL_ERROR "configuring with ${setting_and_value} failed without naming it: ${error}")
  endif()
endforeach()
