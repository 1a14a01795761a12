# No area includes a header of an area above it (cmake/CheckLayers.cmake).
add_test(NAME LayersTest.NoAreaIncludesAHigherOne
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayers.cmake)
