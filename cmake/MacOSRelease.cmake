# How the program shipped for macOS is compiled and linked, on a Mac or in
# the cross-build, so that the same commit gives the same bytes wherever
# and whenever it is built.
#
# The linker's debug map (one stab per object file and source file, with
# each object's modification time) names the build folder, the toolchain's
# cache and when each file was compiled: -S leaves it out. Nothing of the
# program's own code or data changes, and the linker's ad hoc signature is
# made over the smaller file.
add_link_options(LINKER:-S)
# What is left that could name a folder: __FILE__ and the like, expanded by
# the compiler. Both trees are written relative to where they stand.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)

# An executable exports what dyld and the runtime look up in it by name, its
# entry point and its header, and nothing else; and its __DATA_CONST is
# read-only once dyld has bound it (SG_READ_ONLY, which ld64 sets and dyld
# honours: ImageLoaderMachO's read-only data segments, protected again after
# binding). Apple's linker does both when asked. zig 0.11's takes no export
# list and leaves the segment's flags at 0, so the cross-build finishes its
# program with tools/macho-link-finish, built for the build host
# (VALIDATOR_MACHO_LINK_FINISH, which scripts/build-macos passes).
function(validator_finish_macos_program target)
  if(VALIDATOR_ZIG)
    if(NOT VALIDATOR_MACHO_LINK_FINISH)
      message(FATAL_ERROR "a macOS cross-build needs -DVALIDATOR_MACHO_LINK_FINISH=PATH "
                          "(build the default preset's macho-link-finish; scripts/build-macos does)")
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
                       COMMAND ${VALIDATOR_MACHO_LINK_FINISH} $<TARGET_FILE:${target}>
                       VERBATIM)
  else()
    target_link_options(${target} PRIVATE LINKER:-exported_symbol,_main
                        LINKER:-exported_symbol,__mh_execute_header)
  endif()
endfunction()
