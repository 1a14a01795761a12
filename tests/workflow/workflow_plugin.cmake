if(NOT TARGET workflow_workflow_plugin_test)
  return()
endif()
# A test plug-in that adds its task type to a workflow through the function
# table stored in the workflow only; the plug-in test loads it with dlopen.
add_library(kl_workflow_test_plugin SHARED ${CMAKE_CURRENT_LIST_DIR}/workflow_plugin.cpp)
set_target_properties(kl_workflow_test_plugin PROPERTIES CXX_VISIBILITY_PRESET hidden)
add_dependencies(workflow_workflow_plugin_test kl_workflow_test_plugin)
target_compile_definitions(workflow_workflow_plugin_test PRIVATE
  "KL_WORKFLOW_PLUGIN=test_paths::Built(\"$<TARGET_FILE_NAME:kl_workflow_test_plugin>\")")
