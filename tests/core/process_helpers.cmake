# The child program of the process and pipe tests.
add_executable(kl_process_helper ${CMAKE_CURRENT_LIST_DIR}/process_helper.cpp)
foreach(t core_platform_process_test core_process_test core_processscript_test)
  if(TARGET ${t})
    add_dependencies(${t} kl_process_helper)
    target_compile_definitions(${t} PRIVATE "KL_PROCESS_HELPER=test_paths::Built(\"$<TARGET_FILE_NAME:kl_process_helper>\")")
  endif()
endforeach()
