# The values that decide what the root program trusts are fixed at build time:
# nobody can change them by writing a file.
set(VALIDATOR_SIGNER_ORGANIZATION "Tarvo Inc." CACHE STRING
    "First accepted signer name: the maker's organisation name")
set(VALIDATOR_SIGNER_COMMON_NAME "Developer ID Application: Tarvo Inc." CACHE STRING
    "Second accepted signer name: the maker's Developer ID application certificate common name")
set(VALIDATOR_SIGNER_TEAM_ID "T4RV0K3M9Q" CACHE STRING
    "The maker's ten-character team identifier")
set(VALIDATOR_APPLE_ANCHORS
    "B0B1730ECBC7FF4505142C49F1295E6EDA6BCAED7E2C68C5BE91B5A11001F024;C2B9B042DD57830E7D117DAC55AC8AE19407D38E41D88F3215BC3A890444A050;63343ABFB89A6A03EBB57E9B3F5FA7BE7C4F5C756F3017B3A8C488C3653E9179"
    CACHE STRING
    "SHA-256 fingerprints (hex, ';'-separated) of the roots that count as Apple's")

# validator_settings_target(NAME ORGANIZATION COMMON_NAME TEAM_ID ANCHORS)
# makes an interface target NAME whose include folder holds validator_settings.h
# with the given values. The product uses `validator_settings`; a test or demo
# build makes its own with other values.
include(${CMAKE_CURRENT_LIST_DIR}/RequirementText.cmake)

function(validator_settings_target name org cn team anchors)
  validator_check_requirement_setting(VALIDATOR_SIGNER_ORGANIZATION "${org}")
  validator_check_requirement_setting(VALIDATOR_SIGNER_COMMON_NAME "${cn}")
  validator_check_requirement_setting(VALIDATOR_SIGNER_TEAM_ID "${team}")
  string(LENGTH "${team}" team_length)
  if(NOT team_length EQUAL 10)
    message(FATAL_ERROR "${name}: the team identifier must have ten characters, got '${team}'")
  endif()
  set(VALIDATOR_SETTING_ORGANIZATION "${org}")
  set(VALIDATOR_SETTING_COMMON_NAME "${cn}")
  set(VALIDATOR_SETTING_TEAM_ID "${team}")
  set(VALIDATOR_SETTING_APPLE_ANCHORS "${anchors}")
  set(dir ${CMAKE_BINARY_DIR}/generated/${name})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/validator_settings.h.in
                 ${dir}/validator_settings.h @ONLY)
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${dir})
  # Read by validator_signing_settings_library for the Security framework's
  # stand-in, which is what checks anchors on Linux.
  set_property(TARGET ${name} PROPERTY VALIDATOR_APPLE_ANCHORS "${anchors}")
endfunction()

validator_settings_target(validator_settings
  "${VALIDATOR_SIGNER_ORGANIZATION}" "${VALIDATOR_SIGNER_COMMON_NAME}"
  "${VALIDATOR_SIGNER_TEAM_ID}" "${VALIDATOR_APPLE_ANCHORS}")

# The service's launchd label, its plist's file name and the folder under
# /Library/Application Support that holds everything ours. The defaults are
# the product's; an acceptance build picks throw-away ones so that it
# installs nothing where the product lives. They end up in paths and in
# command lines run as root, so only plain names pass.
set(VALIDATOR_SERVICE_LABEL "Tarvo_Ostrel_Software_Integrity_Service" CACHE STRING
    "The service's launchd label (reverse-DNS characters: A-Z a-z 0-9 . _ -)")
set(VALIDATOR_SERVICE_PLIST_NAME "com.tarvo.veskservice.plist" CACHE STRING
    "The service's plist file name in /Library/LaunchDaemons and in the hook package")
set(VALIDATOR_SUPPORT_FOLDER_NAME "Tarvo" CACHE STRING
    "The folder under /Library/Application Support that holds the service and its hook package")

function(validator_check_plain_name setting value)
  if(value STREQUAL "" OR value STREQUAL "." OR value STREQUAL "..")
    message(FATAL_ERROR "${setting} must be a name, not '${value}'")
  endif()
  if(value MATCHES "/")
    message(FATAL_ERROR "${setting} must be one name, without '/': '${value}'")
  endif()
  if(value MATCHES "[\n\r\t\\\"]")
    message(FATAL_ERROR "${setting} holds a control character, a backslash or a quote: '${value}'")
  endif()
endfunction()

function(validator_check_reverse_dns_name setting value)
  validator_check_plain_name(${setting} "${value}")
  if(NOT value MATCHES "^[A-Za-z0-9._-]+$")
    message(FATAL_ERROR "${setting} may hold only A-Z a-z 0-9 . _ -: '${value}'")
  endif()
endfunction()

validator_check_reverse_dns_name(VALIDATOR_SERVICE_LABEL "${VALIDATOR_SERVICE_LABEL}")
validator_check_reverse_dns_name(VALIDATOR_SERVICE_PLIST_NAME "${VALIDATOR_SERVICE_PLIST_NAME}")
if(NOT VALIDATOR_SERVICE_PLIST_NAME MATCHES "^.+\\.plist$")
  message(FATAL_ERROR "VALIDATOR_SERVICE_PLIST_NAME must end in .plist: '${VALIDATOR_SERVICE_PLIST_NAME}'")
endif()
validator_check_plain_name(VALIDATOR_SUPPORT_FOLDER_NAME "${VALIDATOR_SUPPORT_FOLDER_NAME}")

# validator_names: the include folder of validator_names.h, which
# vocabulary/constants.h includes.
configure_file(${PROJECT_SOURCE_DIR}/cmake/validator_names.h.in
               ${CMAKE_BINARY_DIR}/generated/validator_names/validator_names.h @ONLY)
add_library(validator_names INTERFACE)
target_include_directories(validator_names INTERFACE ${CMAKE_BINARY_DIR}/generated/validator_names)
