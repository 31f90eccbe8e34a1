# Fails when a file of a core folder (src/base, app, net, files, peers,
# servers, kademlia, ec) includes a header of the GUI (src/gui): the core
# runs headless and knows the GUI only through its notification interfaces.
# Usage: cmake -DSOURCE_DIR=<src> -P CoreIncludes.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(core_folders base app net files peers servers kademlia ec)
set(files)
foreach(folder ${core_folders})
  file(GLOB_RECURSE found ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.hpp
    ${SOURCE_DIR}/${folder}/*.inl ${SOURCE_DIR}/${folder}/*.y ${SOURCE_DIR}/${folder}/*.l)
  list(APPEND files ${found})
endforeach()

set(bad)
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" included "${line}")
    # "gui/..." from the source root, or a relative way up into it.
    if(included MATCHES "^gui/" OR included MATCHES "(^|/)\\.\\./(.*/)?gui/")
      file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
      list(APPEND bad "src/${shown}: ${included}")
    endif()
  endforeach()
endforeach()

if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "core folders include the GUI:\n  ${text}")
endif()
message(STATUS "no core folder includes src/gui")
