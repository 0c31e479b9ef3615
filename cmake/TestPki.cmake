# The committed test PKI (tests/support/pki/): test-only, nothing here is
# installed and the product build trusts none of it. Set before any room is
# added, because rooms beneath the test support (the signature check's tests,
# the demo) make settings that count the test root as one of Apple's.

# The test root's fingerprint, for test and demo builds that add it to their
# own VALIDATOR_APPLE_ANCHORS.
file(STRINGS ${PROJECT_SOURCE_DIR}/tests/support/pki/test-root.sha256 test_root_sha256
     LIMIT_COUNT 1)
set(VALIDATOR_TEST_ROOT_SHA256 "${test_root_sha256}" CACHE INTERNAL
    "SHA-256 fingerprint (upper-case hex) of the committed test root")
set(VALIDATOR_TEST_PKI_DIR "${PROJECT_SOURCE_DIR}/tests/support/pki" CACHE INTERNAL
    "Folder of the committed test PKI")
