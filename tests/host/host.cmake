# The start-up test runs the built program.
if(TARGET host_startup_test)
  add_dependencies(host_startup_test kethralauncher)
endif()
# The demo run starts the built program with the resources copied beside it.
if(TARGET host_demo_e2e_test)
  add_dependencies(host_demo_e2e_test kethralauncher)
endif()
# The Chromium run installs the program with its helper.
if(TARGET host_cef_demo_e2e_test)
  add_dependencies(host_cef_demo_e2e_test kethralauncher kethralauncher-helper)
endif()
