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
add_dependencies(quick_cli_test kestrel kestrel-frames demo_disc)
# StateDamage.Fuzz: the variable part of the demo's state (its event list and device sections) under
# libFuzzer, seeded with that part of the state cut to the input limit.
set(KESTREL_STATE_FUZZ ${CMAKE_BINARY_DIR}/tests/state-fuzz)
add_custom_command(
  OUTPUT ${KESTREL_STATE_FUZZ}/demo20.state ${KESTREL_STATE_FUZZ}/seeds/demo20
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTREL_STATE_FUZZ}/seeds
  COMMAND ${CMAKE_COMMAND} -E env PS2_GS=soft $<TARGET_FILE:kestrel> ${KESTREL_DEMO_ELF}
          --save-state 20:${KESTREL_STATE_FUZZ}/demo20.state --frames 21
  COMMAND sh -c "tail -c +33572326 '${KESTREL_STATE_FUZZ}/demo20.state' | head -c 65536 > '${KESTREL_STATE_FUZZ}/seeds/demo20'"
  DEPENDS kestrel demo_disc
  COMMENT "Making the state fuzz target's state and seed"
  VERBATIM)
add_custom_target(state_fuzz_seed ALL DEPENDS ${KESTREL_STATE_FUZZ}/seeds/demo20)
kestrel_fuzz_test(StateDamage.Fuzz TARGET state_damage_fuzz
                  SOURCES runtime/quick/state_damage_fuzz.cpp ${CMAKE_SOURCE_DIR}/runtime/src/state_file.cpp
                          ${CMAKE_SOURCE_DIR}/runtime/src/state.cpp ${CMAKE_SOURCE_DIR}/runtime/src/clock.cpp
                  INCLUDES ${CMAKE_SOURCE_DIR}/runtime/src ${CMAKE_CURRENT_SOURCE_DIR} LIBS ps2_runtime
                  DEPENDS state_fuzz_seed SEEDS ${KESTREL_STATE_FUZZ}/seeds SECONDS 5 MAX_LEN 65536)
if(TARGET state_damage_fuzz)
  target_compile_definitions(state_damage_fuzz PRIVATE KESTREL_FUZZ_STATE="${KESTREL_STATE_FUZZ}/demo20.state")
endif()
# The frame digest, input recording and replay, the PNG writer and problem reports, in one process;
# then from the shell with the runner (the frames fixture's replays in every run layout, reports of
# the demo) and InputReplay.Fuzz over the recording reader.
kestrel_test(digest_test SOURCES runtime/quick/digest_test.cpp LIBS ps2_runtime)
kestrel_test(record_test SOURCES runtime/quick/record_test.cpp LIBS ps2_runtime)
kestrel_test(png_test SOURCES runtime/quick/png_test.cpp LIBS ps2_runtime test_pictures)
kestrel_test(report_test SOURCES runtime/quick/report_test.cpp LIBS ps2_runtime)
kestrel_test(replay_cli_test SOURCES runtime/quick/replay_cli_test.cpp LIBS test_pictures PROPERTIES TIMEOUT 300)
add_dependencies(replay_cli_test kestrel kestrel-frames demo_disc)
set(KESTREL_REPLAY_SEEDS ${CMAKE_BINARY_DIR}/tests/replay-fuzz-seeds)
file(MAKE_DIRECTORY ${KESTREL_REPLAY_SEEDS})
file(WRITE ${KESTREL_REPLAY_SEEDS}/recording
     "ps2-inputs 1\ncheck-every 15 slices 64\npal 0\nstart state quick_a.state frame 12\nrecorded 2026-01-01_00-00-00\n"
     "rtc 1700000000\ncard none\np1 13 0000 128 128 128 128 255 255 1\np2 13 0000 128 128 128 128 255 255 0\n"
     "h 15 0123abcd\np1 20 4010 0 255 128 128 255 255 1\nh 30 89abcdef\ne 31\n")
kestrel_fuzz_test(InputReplay.Fuzz TARGET replay_fuzz
                  SOURCES runtime/quick/replay_fuzz.cpp ${CMAKE_SOURCE_DIR}/runtime/src/replay.cpp
                  INCLUDES ${CMAKE_SOURCE_DIR}/runtime/src LIBS ps2_runtime
                  SEEDS ${KESTREL_REPLAY_SEEDS} SECONDS 5 MAX_LEN 4096)
