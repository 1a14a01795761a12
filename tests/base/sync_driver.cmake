# The repository driver the end-to-end tests run (and kill).
add_executable(kl_sync_driver ${CMAKE_CURRENT_LIST_DIR}/sync_driver.cpp)
target_link_libraries(kl_sync_driver PRIVATE ${KL_TEST_LIBS})
foreach(t base_repository_sync_test base_repository_sync_product_test base_make_content_test
        base_sync_faults_test)
  if(TARGET ${t})
    add_dependencies(${t} kl_sync_driver)
  endif()
endforeach()
