# The program that crashes on purpose for the crash report test.
if(NOT TARGET host_crashreport_test)
  return()
endif()
add_executable(kl_crash_program ${CMAKE_CURRENT_LIST_DIR}/crash_program.cpp)
target_link_libraries(kl_crash_program PRIVATE host)
# Frames a debugger can walk without unwind tables of the crash site.
target_compile_options(kl_crash_program PRIVATE -O0 -fno-omit-frame-pointer)
add_dependencies(host_crashreport_test kl_crash_program)
target_compile_definitions(host_crashreport_test PRIVATE
  "KL_CRASH_PROGRAM=test_paths::Built(\"$<TARGET_FILE_NAME:kl_crash_program>\")")
