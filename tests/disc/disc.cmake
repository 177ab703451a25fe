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
# Built where clang's libFuzzer is at hand, in the plain and the AddressSanitizer builds.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS -fsanitize=fuzzer)
set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
check_cxx_source_compiles([[
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *, std::size_t) { return 0; }
]] KESTREL_HAVE_LIBFUZZER)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)

if(KESTREL_HAVE_LIBFUZZER AND KESTREL_SANITIZE MATCHES "^(address)?$")
  add_executable(disc_fuzz disc/disc_fuzz.cpp ${CMAKE_SOURCE_DIR}/runtime/src/disc.cpp
                           ${CMAKE_SOURCE_DIR}/runtime/src/tuning.cpp)
  set_target_properties(disc_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(disc_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/runtime/src)
  target_link_libraries(disc_fuzz PRIVATE ps2_os)
  if(KESTREL_SANITIZE STREQUAL "address")
    set(disc_fuzz_flags -fsanitize=fuzzer)  # address and undefined come with the build
  else()
    set(disc_fuzz_flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  endif()
  target_compile_options(disc_fuzz PRIVATE ${disc_fuzz_flags})
  target_link_options(disc_fuzz PRIVATE ${disc_fuzz_flags})
  add_custom_target(disc_fuzz_seeds ALL DEPENDS ${KESTREL_DISC_FIXTURES}/stamp)
  add_dependencies(disc_fuzz disc_fuzz_seeds)
  add_test(NAME DiscFuzz
           COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:disc_fuzz> -DCORPUS=${CMAKE_BINARY_DIR}/tests/disc-fuzz-corpus
                   -DSEEDS=${KESTREL_DISC_FIXTURES}/seeds -DSECONDS=20 -P ${CMAKE_CURRENT_SOURCE_DIR}/disc/scripts/run_fuzz.cmake)
endif()
