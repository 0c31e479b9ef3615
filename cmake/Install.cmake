# What `cmake --install` puts where. By default: the product and the tools
# its users run. The launchd simulator and the sandbox are for developing
# and testing on Linux; they are a component of their own, installed only
# when asked for:
#   cmake --install build/default --prefix PREFIX --component sandbox
# The simulator is called launchctl, so it goes to a folder of its own, never
# onto PATH.
include(GNUInstallDirs)

set(VALIDATOR_SANDBOX_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/kem-validator)

if(VALIDATOR_PRODUCT_ONLY)
  install(TARGETS kem-validator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT validator)
elseif(NOT VALIDATOR_FUZZ)
  install(TARGETS kem-validator codesign-check analytics-dump kest-log
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT validator)

  install(TARGETS launchctl
          RUNTIME DESTINATION ${VALIDATOR_SANDBOX_INSTALL_DIR}/launchd-sim
          COMPONENT sandbox EXCLUDE_FROM_ALL)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/bin/sandbox/run-in-sandbox
          DESTINATION ${VALIDATOR_SANDBOX_INSTALL_DIR}/sandbox
          COMPONENT sandbox EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/launchd-sim/README.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/launchd-sim COMPONENT sandbox EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/sandbox/README.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/sandbox COMPONENT sandbox EXCLUDE_FROM_ALL)

  # Installs both ways into scratch prefixes and compares with the lists.
  add_test(NAME InstallPutsTheProductAndToolsByDefaultAndTheSandboxOnRequest
           COMMAND ${PROJECT_SOURCE_DIR}/cmake/check-install ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR}
                   "${CMAKE_INSTALL_BINDIR}/analytics-dump ${CMAKE_INSTALL_BINDIR}/codesign-check ${CMAKE_INSTALL_BINDIR}/kem-validator ${CMAKE_INSTALL_BINDIR}/kest-log"
                   "${CMAKE_INSTALL_DOCDIR}/launchd-sim/README.md ${CMAKE_INSTALL_DOCDIR}/sandbox/README.md ${VALIDATOR_SANDBOX_INSTALL_DIR}/launchd-sim/launchctl ${VALIDATOR_SANDBOX_INSTALL_DIR}/sandbox/run-in-sandbox")
endif()
