# The fuzz targets of the readers of outside input (the disc reader's is with the disc tests): each
# reader's own sources compiled with libFuzzer's coverage, seeded from a folder that fuzz_seeds
# writes (ordinary inputs, the project's guest programs and the hostile inputs that once hurt).
set(KESTREL_FUZZ_SEEDS ${CMAKE_BINARY_DIR}/tests/fuzz-seeds)
add_executable(fuzz_seeds fuzz/fuzz_seeds.cpp)
set_target_properties(fuzz_seeds PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(fuzz_seeds PRIVATE ps2_runtime)
target_include_directories(fuzz_seeds PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
# The seed writer runs the demo for its state files; it draws in software like every test run.
add_custom_command(
  OUTPUT ${KESTREL_FUZZ_SEEDS}/stamp
  COMMAND ${CMAKE_COMMAND} -E env PS2_GS=soft $<TARGET_FILE:fuzz_seeds> ${KESTREL_FUZZ_SEEDS} ${KESTREL_GUEST_DIR}/demo.elf ${KESTREL_GUEST_DIR}/bench_guest.elf
  DEPENDS fuzz_seeds demo bench_guest
  COMMENT "Writing the fuzz targets' seeds"
  VERBATIM)
add_custom_target(fuzz_seed_files ALL DEPENDS ${KESTREL_FUZZ_SEEDS}/stamp)

# Each runs a few seconds (the sanitizer pass included) with inputs of at most 64 KiB.
set(KESTREL_FUZZ_SECONDS 4)
set(src ${CMAKE_SOURCE_DIR})
set(seeds ${KESTREL_FUZZ_SEEDS})
set(common INCLUDES ${src}/runtime/src ${CMAKE_CURRENT_SOURCE_DIR} DEPENDS fuzz_seed_files
           SECONDS ${KESTREL_FUZZ_SECONDS} MAX_LEN 65536)
kestrel_fuzz_test(ElfLoaderFuzz TARGET elf_loader_fuzz SOURCES fuzz/elf_loader_fuzz.cpp ${src}/runtime/src/boot.cpp
                  LIBS ps2_runtime SEEDS ${seeds}/elf ${common})
kestrel_fuzz_test(AotElfFuzz TARGET aot_elf_fuzz
                  SOURCES fuzz/aot_elf_fuzz.cpp ${src}/recomp/elf.cpp ${src}/recomp/discovery.cpp
                  LIBS recomp SEEDS ${seeds}/elf ${common})
kestrel_fuzz_test(Snr2Fuzz TARGET snr2_fuzz SOURCES fuzz/snr2_fuzz.cpp ${src}/recomp/snr2.cpp
                  LIBS recomp SEEDS ${seeds}/snr2 ${common})
kestrel_fuzz_test(WindowFuzz TARGET window_fuzz
                  SOURCES fuzz/window_fuzz.cpp ${src}/recomp/aot_inputs.cpp ${src}/recomp/captures.cpp
                  LIBS recomp SEEDS ${seeds}/window ${common})
kestrel_fuzz_test(EeLiveEntries.Fuzz TARGET entries_fuzz SOURCES fuzz/entries_fuzz.cpp ${src}/recomp/captures.cpp
                  LIBS recomp SEEDS ${seeds}/entries ${common})
kestrel_fuzz_test(PatchesFuzz TARGET patches_fuzz SOURCES fuzz/patches_fuzz.cpp ${src}/runtime/src/patches.cpp
                  LIBS ps2_runtime SEEDS ${seeds}/patches ${common})
kestrel_fuzz_test(OptionsFuzz TARGET options_fuzz
                  SOURCES fuzz/options_fuzz.cpp ${src}/runtime/src/shell_options.cpp ${src}/runtime/src/presses.cpp
                  LIBS ps2_runtime SEEDS ${seeds}/options ${common})
kestrel_fuzz_test(CnfFuzz TARGET cnf_fuzz SOURCES fuzz/cnf_fuzz.cpp ${src}/runtime/src/disc.cpp
                  LIBS ps2_runtime SEEDS ${seeds}/cnf ${common})
kestrel_fuzz_test(StateFuzz TARGET state_fuzz
                  SOURCES fuzz/state_fuzz.cpp ${src}/runtime/src/state.cpp ${src}/runtime/src/clock.cpp
                          ${src}/runtime/src/kernel_state.cpp
                  LIBS ps2_runtime SEEDS ${seeds}/state ${common})
kestrel_fuzz_test(PadScriptFuzz TARGET pad_script_fuzz SOURCES fuzz/pad_script_fuzz.cpp ${src}/runtime/src/pad_script.cpp
                  LIBS ps2_runtime SEEDS ${seeds}/pad_script ${common})
kestrel_fuzz_test(CardFuzz TARGET card_fuzz SOURCES fuzz/card_fuzz.cpp ${src}/runtime/src/memory_card.cpp
                  LIBS ps2_runtime SEEDS ${seeds}/card ${common})
# The IOP module loader, seeded with the IOP test modules.
set(irx_seeds ${CMAKE_BINARY_DIR}/tests/irx-fuzz-seeds)
set(irx_modules iop_fixture iop_exporter iop_importer iop_relocs iop_threads)
list(TRANSFORM irx_modules PREPEND ${KESTREL_IOP_DIR}/ OUTPUT_VARIABLE irx_files)
list(TRANSFORM irx_files APPEND .irx)
add_custom_command(OUTPUT ${irx_seeds}.stamp
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${irx_seeds}
                   COMMAND ${CMAKE_COMMAND} -E copy ${irx_files} ${irx_seeds}
                   COMMAND ${CMAKE_COMMAND} -E touch ${irx_seeds}.stamp
                   DEPENDS ${irx_modules} ${irx_files} COMMENT "Copying the IRX fuzz target's seeds" VERBATIM)
add_custom_target(irx_fuzz_seeds DEPENDS ${irx_seeds}.stamp)
kestrel_fuzz_test(IrxFuzz TARGET irx_fuzz SOURCES fuzz/irx_fuzz.cpp ${src}/runtime/src/iop/kernel_modules.cpp
                  LIBS ps2_runtime INCLUDES ${src}/runtime/src ${CMAKE_CURRENT_SOURCE_DIR} DEPENDS irx_fuzz_seeds
                  SEEDS ${irx_seeds} SECONDS ${KESTREL_FUZZ_SECONDS} MAX_LEN 65536)
