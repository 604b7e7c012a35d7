# The folder-order check itself: a tree that keeps the order passes, one include against it
# fails with the offending file named.
#   cmake -DWORK=<scratch dir> -P check_layers_test.cmake
cmake_minimum_required(VERSION 3.25)
set(checker ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake)
file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/src/common/result.h "#pragma once\n")
file(WRITE ${WORK}/src/db/statements.cpp "#include \"db/statements.h\"\n#include \"common/result.h\"\n")
file(WRITE ${WORK}/src/rag/ranking.h "#pragma once\n#include \"db/records.h\"\n")

execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK}/src -P ${checker}
                RESULT_VARIABLE ok_result ERROR_VARIABLE ok_error)
if(NOT ok_result EQUAL 0)
  message(FATAL_ERROR "a tree in order was refused:\n${ok_error}")
endif()

file(APPEND ${WORK}/src/db/statements.cpp "#include \"rag/ranking.h\"\n")
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK}/src -P ${checker}
                RESULT_VARIABLE bad_result ERROR_VARIABLE bad_error)
if(bad_result EQUAL 0 OR NOT bad_error MATCHES "src/db/statements.cpp: includes rag/")
  message(FATAL_ERROR "an include of rag/ from db/ was let through:\n${bad_error}")
endif()
file(REMOVE_RECURSE ${WORK})
