# The macOS frameworks the product calls, as imported targets
# macos::CoreFoundation, macos::Security and macos::SystemConfiguration.
# On a Mac they are the SDK's; a cross-build finds our link stubs instead
# (cmake/macos-cross.cmake puts them on CMAKE_FRAMEWORK_PATH).
set(VALIDATOR_MACOS_FRAMEWORKS CoreFoundation Security SystemConfiguration)
foreach(framework IN LISTS VALIDATOR_MACOS_FRAMEWORKS)
  find_library(VALIDATOR_${framework}_FRAMEWORK ${framework} REQUIRED)
  add_library(macos::${framework} INTERFACE IMPORTED)
  set_target_properties(macos::${framework} PROPERTIES
    INTERFACE_LINK_LIBRARIES "${VALIDATOR_${framework}_FRAMEWORK}")
endforeach()
