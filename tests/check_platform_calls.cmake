# Checks the one dependency between the platform and the firmware: the platform library (PLATFORM)
# must not call or read anything that the firmware library (FIRMWARE) defines. What the platform
# calls in the program is declared in host/include/platform_hooks.h and defined by the
# configuration's units, which are not part of FIRMWARE. NM is the toolchain's nm.
cmake_minimum_required(VERSION 3.20)

function(symbols lib option out)
  execute_process(COMMAND ${NM} -g ${option} ${lib} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${lib}: ${err}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  set(names)
  foreach(line ${lines})
    # "[address] TYPE name": the name is the last field
    if(line MATCHES "^[0-9a-fA-F ]* [A-Za-z] ([^ ]+)$")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

symbols(${PLATFORM} --undefined-only wanted)
symbols(${FIRMWARE} --defined-only offered)
set(calls)
foreach(name ${wanted})
  if(name IN_LIST offered)
    list(APPEND calls ${name})
  endif()
endforeach()
list(LENGTH wanted n)
if(calls)
  string(REPLACE ";" "\n  " calls "${calls}")
  message(FATAL_ERROR "the platform uses what the firmware defines (declare it in platform_hooks.h and "
                      "define it in the configuration, or call it the other way round):\n  ${calls}")
endif()
message("the platform's ${n} outside references reach nothing of the firmware library")
