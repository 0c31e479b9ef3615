# Warnings are errors in every build of this project.
add_compile_options(
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wformat -Wformat-security -Wvla -Wundef
  -Wcast-qual -Wmissing-declarations
)
