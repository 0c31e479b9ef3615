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

# g++ 12 at -O3 (Release) reports -Wrestrict inside libstdc++'s own inlined
# std::string concatenation ("x" + std::string(...)): a known false positive
# of that compiler, where it moves about with inlining. The other build
# types, and clang, still report the warning.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<AND:$<CONFIG:Release>,$<COMPILE_LANGUAGE:CXX>>:-Wno-restrict>)
endif()
