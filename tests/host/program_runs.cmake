# The program-run tests start the built program.
foreach(t host_program_runs_test host_program_worker_test host_program_gui_test host_first_skin_test)
  if(TARGET ${t})
    add_dependencies(${t} kethralauncher)
  endif()
endforeach()
