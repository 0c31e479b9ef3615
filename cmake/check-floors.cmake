# cmake -DSOURCE_DIR=... -DROOMS=a;b;c -P check-floors.cmake
#
# Fails when an include runs up a floor: when a file includes a header of a
# room that comes after its own in ROOMS (lowest first). A file belongs to
# the room whose folder is the longest prefix of its path. Tests and the
# helpers in testing/ folders stand above every room and may include any.
#
# The rooms under tests/ and bench/ hold test support: what only tests,
# fuzzers, the demo and the benchmarks use. They must come after every
# product room, so that no product file can include them.
cmake_minimum_required(VERSION 3.25)

set(test_support_seen "")
foreach(room IN LISTS ROOMS)
  if(room MATCHES "^(tests|bench)(/|$)")
    set(test_support_seen "${room}")
  elseif(test_support_seen)
    message(FATAL_ERROR
      "product room ${room} stands above the test support room ${test_support_seen}")
  endif()
endforeach()

function(room_of path out)
  set(best "")
  set(best_index -1)
  set(index 0)
  foreach(room IN LISTS ROOMS)
    string(LENGTH "${room}" length)
    string(LENGTH "${best}" best_length)
    if((path STREQUAL room OR path MATCHES "^${room}/") AND length GREATER best_length)
      set(best "${room}")
      set(best_index ${index})
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} ${best_index} PARENT_SCOPE)
endfunction()

set(violations "")
foreach(room IN LISTS ROOMS)
  file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}
       ${SOURCE_DIR}/${room}/*.cpp ${SOURCE_DIR}/${room}/*.h)
  list(APPEND all_files ${files})
endforeach()
list(REMOVE_DUPLICATES all_files)
foreach(file IN LISTS all_files)
  if(file MATCHES "_test\\.cpp$" OR file MATCHES "/testing/")
    continue()
  endif()
  room_of("${file}" file_room)
  file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" header "${line}")
    room_of("${header}" header_room)
    if(header_room GREATER file_room)
      list(GET ROOMS ${header_room} up)
      list(APPEND violations "${file} includes ${header} (${up} is above)")
    endif()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "includes that run up a floor:\n  ${text}")
endif()
list(LENGTH all_files count)
message(STATUS "${count} files, no include runs up a floor")
