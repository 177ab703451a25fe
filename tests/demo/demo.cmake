# The bundled demo program runs translated through the runner and reports success.
add_test(NAME DemoRun
  COMMAND ${CMAKE_COMMAND} -DRUNNER=$<TARGET_FILE:kestrel> -DELF=${KESTREL_DEMO_ELF}
          -P ${CMAKE_CURRENT_LIST_DIR}/scripts/run_demo.cmake)
set_tests_properties(DemoRun PROPERTIES TIMEOUT 60)
# The demo's picture goes through path 3 and reaches the GS model.
add_test(NAME DemoRun.DrawsThroughPath3
  COMMAND ${CMAKE_COMMAND} -DRUNNER=$<TARGET_FILE:kestrel> -DELF=${KESTREL_DEMO_ELF} -DPATH3=1
          -P ${CMAKE_CURRENT_LIST_DIR}/scripts/run_demo.cmake)
set_tests_properties(DemoRun.DrawsThroughPath3 PROPERTIES TIMEOUT 60)
