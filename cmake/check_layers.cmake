# Refuses an include that goes against the folder order of cmake/layers.cmake.
#   cmake -DSOURCE_DIR=<dir holding the layer folders> [-DSTAMP=<file>] -P check_layers.cmake
# Every "#include "<folder>/..."" in a file of src/<layer>/ must name <layer> itself or a
# folder <layer> may depend on; a folder missing from the table is refused too. On success
# the stamp file is touched, so the build runs the check again only when a source changes.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers: SOURCE_DIR is not set")
endif()
get_filename_component(SOURCE_DIR ${SOURCE_DIR} ABSOLUTE)

set(violations "")
file(GLOB layer_dirs LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
foreach(layer IN LISTS layer_dirs)
  if(NOT IS_DIRECTORY ${SOURCE_DIR}/${layer})
    continue()
  endif()
  if(NOT layer IN_LIST QUORVANE_LAYERS)
    string(APPEND violations "  src/${layer}: a folder with no place in cmake/layers.cmake\n")
    continue()
  endif()
  set(allowed ${layer} ${QUORVANE_LAYER_DEPS_${layer}})
  file(GLOB_RECURSE files ${SOURCE_DIR}/${layer}/*.h ${SOURCE_DIR}/${layer}/*.cpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*$" "\\1" target "${line}")
      if(target IN_LIST QUORVANE_LAYERS AND NOT target IN_LIST allowed)
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
        string(APPEND violations "  src/${shown}: includes ${target}/, which ${layer}/ may not depend on\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Includes against the folder order (cmake/layers.cmake):\n${violations}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
