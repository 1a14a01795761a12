if(NOT TARGET workflow_configtasks_test)
  return()
endif()
# The interop registry's test plug-in (made by workflowapp_plugin.cmake),
# loaded by InteropLoad; it records the options handed to it.
add_dependencies(workflow_configtasks_test kl_workflowapp_test_plugin)
target_compile_definitions(workflow_configtasks_test PRIVATE
  "KL_CONFIG_PLUGIN=test_paths::Built(\"$<TARGET_FILE_NAME:kl_workflowapp_test_plugin>\")")
