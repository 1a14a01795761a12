# The program the launch and process task tests start.
add_executable(kl_task_child ${CMAKE_CURRENT_LIST_DIR}/task_child.cpp)
target_link_libraries(kl_task_child PRIVATE PkgConfig::X11)
foreach(t workflow_launchtask_test workflow_launchwindow_test workflow_processtasks_test)
  if(TARGET ${t})
    add_dependencies(${t} kl_task_child)
    target_compile_definitions(${t} PRIVATE "KL_TASK_CHILD=test_paths::Built(\"$<TARGET_FILE_NAME:kl_task_child>\")")
  endif()
endforeach()
