# cmake -DSOURCE_DIR=<checkout> -P CheckLayers.cmake
# Each area builds only on the areas below it (core; core/ui and base over
# core; workflow over base; skin over workflow and core/ui; browser over
# skin; host over browser; helper over host): no source of an area includes
# a header of an area above it. Fails listing every such include.
set(kl_rules
  "core|core/ui/ base/ workflow/ skin/ browser/ host/ helper/"
  "core/ui|base/ workflow/ skin/ browser/ host/ helper/"
  "base|core/ui/ workflow/ skin/ browser/ host/ helper/"
  "workflow|core/ui/ skin/ browser/ host/ helper/"
  "skin|browser/ host/ helper/"
  "browser|host/ helper/"
  "host|helper/")
set(kl_found "")
foreach(rule ${kl_rules})
  string(REPLACE "|" ";" parts "${rule}")
  list(GET parts 0 area)
  list(GET parts 1 forbidden)
  string(REPLACE " " ";" forbidden "${forbidden}")
  file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${area}/*.h ${SOURCE_DIR}/${area}/*.cpp)
  foreach(f ${files})
    # core/ui has a rule of its own.
    if(area STREQUAL "core" AND f MATCHES "^core/ui/")
      continue()
    endif()
    file(STRINGS ${SOURCE_DIR}/${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" header "${line}")
      foreach(prefix ${forbidden})
        string(FIND "${header}" "${prefix}" at)
        if(at EQUAL 0)
          string(APPEND kl_found "  ${f} includes ${header}\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(kl_found)
  message(FATAL_ERROR "Includes of a higher area:\n${kl_found}")
endif()
message(STATUS "Every area includes only its own headers and those of the areas below it")
