# Guest memory, the write watch, the registry and the dispatcher, tested on their own: their
# sources are built into the test with recording stand-ins for the devices around them.
kestrel_test(memory_core_test
  SOURCES runtime/memory_test.cpp runtime/watch_test.cpp runtime/registry_test.cpp runtime/dispatch_test.cpp
          runtime/core_doubles.cpp
          ../runtime/src/memory.cpp ../runtime/src/watch.cpp ../runtime/src/dispatch.cpp
  LIBS ps2_os fmt::fmt)

# A live library as the live translator builds one: a shared object that is not linked against
# the runner and reaches it only through the host table.
add_library(ee_live_fixture SHARED runtime/live_fixture/table.cpp runtime/live_fixture/m_fix_t1_unit_0000.cpp)
target_link_libraries(ee_live_fixture PRIVATE ps2_headers)
target_include_directories(ee_live_fixture PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/runtime/live_fixture)
set_target_properties(ee_live_fixture PROPERTIES CXX_VISIBILITY_PRESET hidden PREFIX ""
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
if(KESTREL_SANITIZE STREQUAL "")
  # Everything the library calls must come through the table, never from the runner's symbols.
  target_link_options(ee_live_fixture PRIVATE -Wl,--no-undefined)
endif()

kestrel_test(live_abi_test SOURCES runtime/live_abi_test.cpp LIBS ps2_runtime)
add_dependencies(live_abi_test ee_live_fixture)
target_compile_definitions(live_abi_test PRIVATE KESTREL_LIVE_FIXTURE="$<TARGET_FILE:ee_live_fixture>")
