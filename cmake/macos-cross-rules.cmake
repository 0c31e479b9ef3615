# Read by CMake after its platform rules in a macOS cross-build
# (cmake/macos-cross.cmake): zig's linker takes no -v, which CMake's rules
# for Apple pass it while they learn about the compiler.
set(CMAKE_C_VERBOSE_FLAG "-v")
set(CMAKE_CXX_VERBOSE_FLAG "-v")
