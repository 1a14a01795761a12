# The start-up test runs the built program.
if(TARGET host_startup_test)
  add_dependencies(host_startup_test kethralauncher)
endif()
# The demo run starts the built program with the resources copied beside it.
if(TARGET host_demo_e2e_test)
  add_dependencies(host_demo_e2e_test kethralauncher)
endif()
# The Chromium run installs the program with its helper, and reads the
# window's cursor through XFixes.
if(TARGET host_cef_demo_e2e_test)
  add_dependencies(host_cef_demo_e2e_test kethralauncher kethralauncher-helper)
  target_sources(host_cef_demo_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/x_cursor.cpp)
  target_link_libraries(host_cef_demo_e2e_test PRIVATE X11 Xfixes)
endif()
# The developer build's program for the Chromium run's developer tools:
# the product's program with the developer-build switch on, carrying the
# same product information.
if(TARGET host_cef_demo_e2e_test)
  add_executable(kl_devbuild_program ${CMAKE_CURRENT_LIST_DIR}/devbuild_program.cpp)
  target_link_libraries(kl_devbuild_program PRIVATE host browser skin coreui workflow base core)
  add_custom_command(TARGET kl_devbuild_program POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --add-section .version.json=${PROJECT_SOURCE_DIR}/resources/version.json
            --set-section-flags .version.json=noload,readonly $<TARGET_FILE:kl_devbuild_program>
    VERBATIM)
  add_dependencies(host_cef_demo_e2e_test kl_devbuild_program)
  target_compile_definitions(host_cef_demo_e2e_test PRIVATE
    "KL_DEVBUILD_PROGRAM=test_paths::Built(\"$<TARGET_FILE_NAME:kl_devbuild_program>\")")
endif()
