if(TARGET core_interop_test)
# Test plug-ins for the interop registry, loaded with dlopen by the interop
# test: the full interface, the factory alone, and one without a factory.
set(kl_interop_plugin_src ${CMAKE_CURRENT_LIST_DIR}/interop_plugin.cpp)
add_library(kl_interop_plugin SHARED ${kl_interop_plugin_src})
add_library(kl_interop_plugin_factory_only SHARED ${kl_interop_plugin_src})
target_compile_definitions(kl_interop_plugin_factory_only PRIVATE KL_PLUGIN_FACTORY_ONLY=1)
add_library(kl_interop_plugin_no_factory SHARED ${kl_interop_plugin_src})
target_compile_definitions(kl_interop_plugin_no_factory PRIVATE KL_PLUGIN_NO_FACTORY=1)
foreach(p kl_interop_plugin kl_interop_plugin_factory_only kl_interop_plugin_no_factory)
  set_target_properties(${p} PROPERTIES CXX_VISIBILITY_PRESET hidden)
  add_dependencies(core_interop_test ${p})
endforeach()
target_compile_definitions(core_interop_test PRIVATE
  "KL_INTEROP_PLUGIN=test_paths::Built(\"$<TARGET_FILE_NAME:kl_interop_plugin>\")"
  "KL_INTEROP_PLUGIN_FACTORY_ONLY=test_paths::Built(\"$<TARGET_FILE_NAME:kl_interop_plugin_factory_only>\")"
  "KL_INTEROP_PLUGIN_NO_FACTORY=test_paths::Built(\"$<TARGET_FILE_NAME:kl_interop_plugin_no_factory>\")")

endif()

# The generators' own tests, and the committed bindings and reference
# checked against their declarations.
add_test(NAME bindgen_test COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/bindgen_test.py)

# Regenerates the committed bindings and docs/script-classes.md: ninja bindgen
file(GLOB kl_api_declarations ${PROJECT_SOURCE_DIR}/*/*.api)
add_custom_target(bindgen
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/scripts/bindgen.py ${kl_api_declarations}
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/scripts/apidoc.py ${kl_api_declarations}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "Generating script bindings and their reference")
