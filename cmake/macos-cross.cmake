# Toolchain file: cross-builds the product for macOS on Linux with zig's
# Darwin toolchain (its clang, the Darwin C library headers, libc++ and a
# Mach-O linker), one architecture per build tree. scripts/build-macos makes
# an x86_64 and an arm64 tree and joins their programs with llvm-lipo.
#   -DVALIDATOR_MACOS_ARCH=x86_64|arm64   the slice this tree builds
#   -DVALIDATOR_ZIG=PATH                  zig 0.11.0 (scripts/setup installs it)
# The frameworks are linked against our own stubs in cmake/macos-frameworks/,
# which list only the symbols our declarations name, under the frameworks'
# real install names.
set(CMAKE_SYSTEM_NAME Darwin)
# Darwin 20 is macOS 11, the oldest release the product supports.
set(CMAKE_SYSTEM_VERSION 20.0.0)
set(VALIDATOR_MACOS_MINIMUM 11.0)

if(NOT VALIDATOR_MACOS_ARCH)
  set(VALIDATOR_MACOS_ARCH x86_64)
endif()
if(NOT VALIDATOR_ZIG)
  if(DEFINED ENV{XDG_CACHE_HOME})
    set(VALIDATOR_ZIG $ENV{XDG_CACHE_HOME}/kem-validator/zig-0.11.0/zig)
  else()
    set(VALIDATOR_ZIG $ENV{HOME}/.cache/kem-validator/zig-0.11.0/zig)
  endif()
endif()
# try_compile projects read this file again: hand them the same choices.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VALIDATOR_MACOS_ARCH VALIDATOR_ZIG)

if(VALIDATOR_MACOS_ARCH STREQUAL "x86_64")
  set(zig_arch x86_64)
elseif(VALIDATOR_MACOS_ARCH STREQUAL "arm64")
  set(zig_arch aarch64)
else()
  message(FATAL_ERROR "VALIDATOR_MACOS_ARCH must be x86_64 or arm64, not '${VALIDATOR_MACOS_ARCH}'")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${VALIDATOR_MACOS_ARCH})

set(CMAKE_C_COMPILER ${VALIDATOR_ZIG} cc)
set(CMAKE_CXX_COMPILER ${VALIDATOR_ZIG} c++)
set(CMAKE_C_COMPILER_TARGET ${zig_arch}-macos.${VALIDATOR_MACOS_MINIMUM})
set(CMAKE_CXX_COMPILER_TARGET ${zig_arch}-macos.${VALIDATOR_MACOS_MINIMUM})
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/macos-cross-rules.cmake)

# Archives of Mach-O objects with the symbol index the Mach-O linker reads.
find_program(VALIDATOR_LLVM_AR NAMES llvm-ar llvm-ar-14 REQUIRED)
find_program(VALIDATOR_LLVM_RANLIB NAMES llvm-ranlib llvm-ranlib-14 REQUIRED)
set(CMAKE_AR ${VALIDATOR_LLVM_AR} CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${VALIDATOR_LLVM_RANLIB} CACHE FILEPATH "" FORCE)

# zig brings the Darwin C library headers and libc++; the frameworks' headers
# are our declarations (those a Mac program includes as <Security/Security.h>
# and so on), their libraries our link stubs. copyfile(3) is libSystem's,
# and zig has its header.
get_filename_component(validator_source_dir ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(CMAKE_FRAMEWORK_PATH ${validator_source_dir}/cmake/macos-frameworks)
set(validator_framework_headers)
foreach(room IN ITEMS corefoundation security systemconfiguration)
  list(APPEND validator_framework_headers ${validator_source_dir}/platform/${room}/include)
endforeach()
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${validator_framework_headers})
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${validator_framework_headers})
