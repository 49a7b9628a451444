# Checks every #include of the firmware's sources and headers: each must name a header of the
# firmware's own folders (DIRS, separated by |), a platform interface header under PLATFORM, or a
# standard C/C++ header a board's toolchain has. The build itself keeps the stand-in's own headers
# out (they are not on the firmware's include path); this check refuses what every include path
# reaches: the system's POSIX, Linux and C++ thread headers. Fails listing the others. With
# EXPECT=N it succeeds only when exactly N includes are refused.
cmake_minimum_required(VERSION 3.20)
string(REPLACE "|" ";" dirs "${DIRS}")

set(standard
  assert.h ctype.h errno.h float.h inttypes.h iso646.h limits.h math.h setjmp.h stdalign.h stdarg.h
  stdbool.h stddef.h stdint.h stdio.h stdlib.h string.h wchar.h
  algorithm array bit bitset cassert cctype cerrno cfloat cinttypes climits cmath compare concepts
  cstdarg cstdbool cstddef cstdint cstdio cstdlib cstring functional initializer_list iterator limits
  new numeric optional ratio span string_view tuple type_traits utility variant)

set(files)
foreach(d ${dirs})
  file(GLOB_RECURSE found ${d}/*.cpp ${d}/*.h ${d}/*.hpp ${d}/*.c)
  list(APPEND files ${found})
endforeach()

set(refused 0)
foreach(f ${files})
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include")
  get_filename_component(here ${f} DIRECTORY)
  foreach(line ${lines})
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
      continue()
    endif()
    set(kind ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    set(ok FALSE)
    if(name MATCHES "\\.\\.")
      # a way around the include path
    elseif(kind STREQUAL "<" AND name IN_LIST standard)
      set(ok TRUE)
    elseif(EXISTS ${PLATFORM}/${name})
      set(ok TRUE)
    elseif(kind STREQUAL "\"" AND EXISTS ${here}/${name})
      set(ok TRUE)
    else()
      foreach(d ${dirs})
        if(EXISTS ${d}/${name})
          set(ok TRUE)
        endif()
      endforeach()
    endif()
    if(NOT ok)
      message("${f}: includes ${kind}${name}: not a firmware, platform or standard header")
      math(EXPR refused "${refused} + 1")
    endif()
  endforeach()
endforeach()

list(LENGTH files n)
if(DEFINED EXPECT)
  if(NOT refused EQUAL EXPECT)
    message(FATAL_ERROR "expected ${EXPECT} refused includes, found ${refused}")
  endif()
  message("refused ${refused} includes, as expected")
elseif(refused GREATER 0)
  message(FATAL_ERROR "${refused} includes in the firmware reach outside the platform's interface")
else()
  message("${n} firmware files include only firmware, platform and standard headers")
endif()
