# The validator runs as root: the product and its tools are built the way
# distributions build such programs. Everything here is on by default; the
# sanitizer and fuzz presets leave out _FORTIFY_SOURCE, whose checked
# functions the sanitizers do not see into.
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

option(VALIDATOR_HARDENING
       "Stack protector, stack clash protection, CET, PIE, full RELRO, no executable stack" ON)
option(VALIDATOR_FORTIFY_SOURCE
       "Define _FORTIFY_SOURCE (3 where the compiler and C library support it, else 2)" ON)

# What the hardening test expects of the built program: filled in below.
set(VALIDATOR_EXPECT_FORTIFY OFF)
set(VALIDATOR_EXPECT_HARDENING OFF)

if(VALIDATOR_HARDENING AND APPLE)
  # Every macOS program is position independent, its stack not executable
  # and its imports bound by dyld; clang has no stack clash protection for
  # macOS, and a universal build compiles for arm64 too, which has no CET.
  add_compile_options(-fstack-protector-strong)
elseif(VALIDATOR_HARDENING)
  set(VALIDATOR_EXPECT_HARDENING ON)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  check_pie_supported(LANGUAGES C CXX)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    add_compile_options(-fcf-protection)
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)
endif()

# The checked functions need the optimiser (glibc warns without it), so only
# the optimised build types get them. A definition in the user's own flags
# (a packager's CPPFLAGS) is left as it is: defining it again only warns.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
set(optimised_build_types RELEASE RELWITHDEBINFO MINSIZEREL)
set(user_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}} $ENV{CPPFLAGS}")
if(VALIDATOR_FORTIFY_SOURCE AND build_type IN_LIST optimised_build_types)
  if(user_flags MATCHES "_FORTIFY_SOURCE")
    set(VALIDATOR_EXPECT_FORTIFY ON)
  else()
    check_cxx_source_compiles([[
      #include <features.h>
      #if !defined(__has_builtin) || !__has_builtin(__builtin_dynamic_object_size)
      #error no dynamic object sizes
      #endif
      #if !__GLIBC_PREREQ(2, 34)
      #error the C library has no level 3
      #endif
      int main() { return 0; }
    ]] VALIDATOR_HAVE_FORTIFY_SOURCE_3)
    if(VALIDATOR_HAVE_FORTIFY_SOURCE_3)
      set(fortify_level 3)
    else()
      set(fortify_level 2)
    endif()
    # -U first: some compilers define a level of their own by default.
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${fortify_level})
    set(VALIDATOR_EXPECT_FORTIFY ON)
  endif()
endif()
