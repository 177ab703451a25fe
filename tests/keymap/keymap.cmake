# The key map: actions and defaults, input names, the keys.ini reader and its line editors, and a
# fuzz target over the reader and the editors.
kestrel_test(keymap_test SOURCES keymap/model_test.cpp keymap/names_test.cpp keymap/parse_test.cpp
             keymap/text_test.cpp keymap/rebind_test.cpp LIBS ps2_runtime)

# keys.ini is edited by hand: arbitrary text through the reader and the three line editors, compiled
# with libFuzzer's coverage and run for a fixed time by ctest.
kestrel_fuzz_test(KeymapFuzz TARGET keymap_fuzz
                  SOURCES keymap/keymap_fuzz.cpp ${CMAKE_SOURCE_DIR}/runtime/src/keymap.cpp
                  INCLUDES ${CMAKE_SOURCE_DIR}/runtime/src LIBS SDL2::SDL2
                  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/keymap/seeds SECONDS 20)
