# The bundled demo program runs translated through kestrel-core and reports success.
add_test(NAME DemoRun
  COMMAND ${CMAKE_COMMAND} -DCORE=$<TARGET_FILE:kestrel-core> -DELF=${KESTREL_DEMO_ELF}
          -P ${CMAKE_CURRENT_LIST_DIR}/scripts/run_demo.cmake)
set_tests_properties(DemoRun PROPERTIES TIMEOUT 60)
