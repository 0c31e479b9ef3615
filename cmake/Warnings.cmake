# Warnings are on in every build. They are errors only where we choose: the
# project's presets and the test command turn VALIDATOR_WARNINGS_AS_ERRORS on;
# a plain configure, a user's or a packager's build leaves it off, so that a
# newer compiler's new warning does not stop them.
option(VALIDATOR_WARNINGS_AS_ERRORS "Make every compiler warning an error" OFF)

add_compile_options(
  -Wall -Wextra -Wpedantic
  -Wshadow -Wformat -Wformat-security -Wvla -Wundef
  -Wcast-qual -Wmissing-declarations
)
if(VALIDATOR_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()
