# The runner shell: host helpers, the command line, the entry's start-up, the big-stack thread and
# the emulation body.
kestrel_test(os_helpers_test SOURCES runtime/os_helpers_test.cpp LIBS ps2_os)
# A library with thread-local data, for the leak check's reading of an opened library's blocks.
add_library(tls_block_library SHARED ${CMAKE_CURRENT_LIST_DIR}/tls_block_library.c)
set_target_properties(tls_block_library PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_compile_definitions(os_helpers_test PRIVATE KESTREL_TLS_LIBRARY="$<TARGET_FILE:tls_block_library>")
add_dependencies(os_helpers_test tls_block_library)
kestrel_test(shell_options_test SOURCES runtime/shell_options_test.cpp LIBS ps2_runtime)
kestrel_test(big_stack_test SOURCES runtime/big_stack_test.cpp LIBS ps2_runtime)
kestrel_test(entry_test SOURCES runtime/entry_test.cpp LIBS ps2_runtime)
kestrel_test(emulation_test SOURCES runtime/emulation_test.cpp LIBS ps2_runtime)
# The real runner, run from the shell with the bundled demo.
kestrel_test(kestrel_cli_test SOURCES runtime/kestrel_cli_test.cpp)
add_dependencies(kestrel_cli_test kestrel demo_disc)
# The log tee, the crash reporter (with a stand-in memory card whose answer the test chooses) and
# the sampling profiler.
kestrel_test(log_tee_test SOURCES runtime/log_tee_test.cpp LIBS ps2_runtime)
kestrel_test(crash_test SOURCES runtime/crash_test.cpp ../runtime/src/crash.cpp ../runtime/src/log_tee.cpp LIBS ps2_os)
kestrel_test(profile_test SOURCES runtime/profile_test.cpp LIBS ps2_runtime)
# The headless threaded layout (its picture writer, and the runner with the demo) and the hitch
# threshold.
kestrel_test(headless_threads_test SOURCES runtime/headless_threads_test.cpp runtime/hitch_test.cpp LIBS ps2_runtime)
add_dependencies(headless_threads_test kestrel)
