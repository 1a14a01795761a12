if(NOT TARGET core_dictionary_test)
  return()
endif()
# A test plug-in that works on host dictionaries through their function
# table only; the dictionary test loads it with dlopen.
add_library(kl_dictionary_test_plugin SHARED ${CMAKE_CURRENT_LIST_DIR}/dictionary_plugin.cpp)
set_target_properties(kl_dictionary_test_plugin PROPERTIES CXX_VISIBILITY_PRESET hidden)
add_dependencies(core_dictionary_test kl_dictionary_test_plugin)
target_compile_definitions(core_dictionary_test PRIVATE
  "KL_DICTIONARY_PLUGIN=test_paths::Built(\"$<TARGET_FILE_NAME:kl_dictionary_test_plugin>\")")
