# Save states and the quick keys: the quick folder and its files; the background writer and the
# quick requests (also in the ThreadSanitizer pass); the state file, damaged state files and quick
# save and load, on states of the demo made by the real runner.
kestrel_test(quick_files_test SOURCES runtime/quick/quick_files_test.cpp LIBS ps2_runtime)
kestrel_test(quick_keys_test SOURCES runtime/quick/quick_keys_test.cpp LIBS ps2_runtime)
kestrel_test(state_file_test SOURCES runtime/quick/state_file_test.cpp LIBS ps2_runtime
             PROPERTIES TIMEOUT 300)
add_dependencies(state_file_test kestrel demo_disc)
# The same from the shell: the runner's own commands.
kestrel_test(quick_cli_test SOURCES runtime/quick/quick_cli_test.cpp PROPERTIES TIMEOUT 300)
add_dependencies(quick_cli_test kestrel demo_disc)
