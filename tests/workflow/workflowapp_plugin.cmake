if(NOT TARGET workflow_workflowappconfig_test)
  return()
endif()
# The interop registry's test plug-in, loaded by the application after its
# signature check; it records the options handed to it.
add_library(kl_workflowapp_test_plugin SHARED ${PROJECT_SOURCE_DIR}/tests/core/interop_plugin.cpp)
set_target_properties(kl_workflowapp_test_plugin PROPERTIES CXX_VISIBILITY_PRESET hidden)
add_dependencies(workflow_workflowappconfig_test kl_workflowapp_test_plugin)
target_compile_definitions(workflow_workflowappconfig_test PRIVATE
  "KL_APP_PLUGIN=test_paths::Built(\"$<TARGET_FILE_NAME:kl_workflowapp_test_plugin>\")")
