if(NOT TARGET workflow_task_plugin_test)
  return()
endif()
# A test plug-in that drives a host task through the function table stored
# in the task only; the plug-in test loads it with dlopen.
add_library(kl_task_test_plugin SHARED ${CMAKE_CURRENT_LIST_DIR}/task_plugin.cpp)
set_target_properties(kl_task_test_plugin PROPERTIES CXX_VISIBILITY_PRESET hidden)
add_dependencies(workflow_task_plugin_test kl_task_test_plugin)
target_compile_definitions(workflow_task_plugin_test PRIVATE
  "KL_TASK_PLUGIN=test_paths::Built(\"$<TARGET_FILE_NAME:kl_task_test_plugin>\")")
