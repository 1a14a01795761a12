# The start-up test runs the built program.
if(TARGET host_startup_test)
  add_dependencies(host_startup_test kethralauncher)
endif()
