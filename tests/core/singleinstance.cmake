if(NOT TARGET core_singleinstance_test)
  return()
endif()
# A second start for the single-instance test: a small program that takes or
# probes a guard and hands its command line to the holder.
add_executable(kl_singleinstance_helper ${CMAKE_CURRENT_LIST_DIR}/singleinstance_helper.cpp)
target_link_libraries(kl_singleinstance_helper PRIVATE core)
add_dependencies(core_singleinstance_test kl_singleinstance_helper)
target_compile_definitions(core_singleinstance_test PRIVATE
  "KL_SINGLEINSTANCE_HELPER=test_paths::Built(\"$<TARGET_FILE_NAME:kl_singleinstance_helper>\")")
