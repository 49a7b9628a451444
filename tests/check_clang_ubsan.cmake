# Builds SOURCES (separated by "|") with clang++ (CXX) and its UndefinedBehaviorSanitizer, every finding fatal, with
# INCLUDE on the include path, into OUT, and runs it: the test fails when either step does.
# clang's bounds check also looks at pointer arithmetic on the rows of a multi-dimensional array,
# which GCC's does not.
string(REPLACE "|" ";" SOURCES "${SOURCES}")
execute_process(COMMAND ${CXX} -std=c++17 -g -fsanitize=undefined -fno-sanitize-recover=all -I${INCLUDE}
                        ${SOURCES} -o ${OUT}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the build failed:\n${out}")
endif()
execute_process(COMMAND ${OUT} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "exit status ${rc}")
endif()
