# The helper's tests link the helper library, and run the helper's main over
# a stand-in engine program.
add_executable(kl_engine_standin ${CMAKE_CURRENT_LIST_DIR}/engine_standin.cpp)
add_executable(kl_test_helper ${CMAKE_CURRENT_LIST_DIR}/test_helper.cpp)
target_link_libraries(kl_test_helper PRIVATE helper host core)
# The same product information as the real helper.
add_custom_command(TARGET kl_test_helper POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} --add-section .version.json=${PROJECT_BINARY_DIR}/helper/version.json
          --set-section-flags .version.json=noload,readonly $<TARGET_FILE:kl_test_helper>
  VERBATIM)
foreach(t helper_helperprocess_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE helper)
    add_dependencies(${t} kl_engine_standin kl_test_helper kethralauncher-helper)
  endif()
endforeach()
# The engine starts its children through the built helper.
if(TARGET helper_helperengine_test)
  add_dependencies(helper_helperengine_test kethralauncher-helper)
endif()
