# The bundled demo program runs translated through the runner and reports success.
add_test(NAME DemoRun
  COMMAND ${CMAKE_COMMAND} -DRUNNER=$<TARGET_FILE:kestrel> -DELF=${KESTREL_DEMO_ELF}
          -P ${CMAKE_CURRENT_LIST_DIR}/scripts/run_demo.cmake)
set_tests_properties(DemoRun PROPERTIES TIMEOUT 60)
