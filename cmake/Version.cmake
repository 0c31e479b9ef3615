# validator_version: the interface target whose include folder holds
# validator_version.h with the project's version.
configure_file(${PROJECT_SOURCE_DIR}/cmake/validator_version.h.in
               ${CMAKE_BINARY_DIR}/generated/version/validator_version.h @ONLY)
add_library(validator_version INTERFACE)
target_include_directories(validator_version INTERFACE ${CMAKE_BINARY_DIR}/generated/version)
