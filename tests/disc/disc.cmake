# The disc image reader: its test programs, the build-time images they read and the fuzz target.
set(KESTREL_DISC_FIXTURES ${CMAKE_BINARY_DIR}/tests/disc-fixtures)

kestrel_test(disc_test SOURCES disc/disc_test.cpp LIBS ps2_runtime)

# Fixtures: a guest ELF, a file tree and the fuzz seeds, written by a small program of the tests.
add_executable(disc_fixture disc/disc_fixture.cpp)
set_target_properties(disc_fixture PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_include_directories(disc_fixture PRIVATE ${CMAKE_SOURCE_DIR}/tests)
add_custom_command(
  OUTPUT ${KESTREL_DISC_FIXTURES}/stamp ${KESTREL_DISC_FIXTURES}/BOOT.ELF
  COMMAND disc_fixture ${KESTREL_DISC_FIXTURES}
  DEPENDS disc_fixture
  COMMENT "Writing the disc test fixtures"
  VERBATIM)

# The ELF packaged as a console disc, as the bundled demo is.
kestrel_disc_image(disc_boot_image ELF ${KESTREL_DISC_FIXTURES}/BOOT.ELF NAME SLUS_123.45
                   OUTPUT ${KESTREL_DISC_FIXTURES}/boot.iso)

# The tree as a disc image made by xorriso, and xorriso's list of where each file went.
add_custom_command(
  OUTPUT ${KESTREL_DISC_FIXTURES}/tree.iso ${KESTREL_DISC_FIXTURES}/tree.lba
  COMMAND ${CMAKE_COMMAND} -DXORRISO=${KESTREL_XORRISO} -DTREE=${KESTREL_DISC_FIXTURES}/tree
          -DIMAGE=${KESTREL_DISC_FIXTURES}/tree.iso -DREPORT=${KESTREL_DISC_FIXTURES}/tree.lba
          -P ${CMAKE_CURRENT_SOURCE_DIR}/disc/scripts/xorriso_tree.cmake
  DEPENDS ${KESTREL_DISC_FIXTURES}/stamp ${CMAKE_CURRENT_SOURCE_DIR}/disc/scripts/xorriso_tree.cmake
  COMMENT "Writing the disc image of the test tree with xorriso"
  VERBATIM)
add_custom_target(disc_tree_image ALL DEPENDS ${KESTREL_DISC_FIXTURES}/tree.iso ${KESTREL_DISC_FIXTURES}/tree.lba)

kestrel_test(disc_xorriso_test SOURCES disc/disc_xorriso_test.cpp LIBS ps2_runtime)
target_compile_definitions(disc_xorriso_test PRIVATE KESTREL_DISC_FIXTURES="${KESTREL_DISC_FIXTURES}")
add_dependencies(disc_xorriso_test disc_boot_image disc_tree_image)

# The fuzz target: the reader compiled with libFuzzer's coverage, run for a fixed time by ctest.
add_custom_target(disc_fuzz_seeds ALL DEPENDS ${KESTREL_DISC_FIXTURES}/stamp)
kestrel_fuzz_test(DiscFuzz TARGET disc_fuzz
                  SOURCES disc/disc_fuzz.cpp ${CMAKE_SOURCE_DIR}/runtime/src/disc.cpp ${CMAKE_SOURCE_DIR}/runtime/src/hitch.cpp
                          ${CMAKE_SOURCE_DIR}/runtime/src/tuning.cpp
                  INCLUDES ${CMAKE_SOURCE_DIR}/runtime/src LIBS ps2_os DEPENDS disc_fuzz_seeds
                  SEEDS ${KESTREL_DISC_FIXTURES}/seeds SECONDS 5 MAX_LEN 65536)
