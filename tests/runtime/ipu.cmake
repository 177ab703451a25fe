# The IPU (MPEG decoder) on its own: ipu.cpp, its tables and the state stream are built into the
# test with scripted stand-ins for the DMA channels, the interrupt controller and the frame count.
# The stream tests walk the committed clips with the demo's own stream walker (demo/mpeg_walk.c).
kestrel_test(ipu_test
  SOURCES runtime/ipu_regs_test.cpp runtime/ipu_commands_test.cpp runtime/ipu_vlc_test.cpp
          runtime/ipu_block_test.cpp runtime/ipu_idct_test.cpp runtime/ipu_state_test.cpp
          runtime/ipu_idec_test.cpp runtime/ipu_streams_test.cpp
          runtime/ipu_bits.cpp runtime/ipu_doubles.cpp ../demo/mpeg_walk.c
          ../runtime/src/ipu.cpp ../runtime/src/ipu_tables.cpp ../runtime/src/state.cpp
  LIBS ps2_os fmt::fmt)
# The IPU fed and drained by the real DMA controller's channels 4 and 3.
kestrel_test(ipu_dma_test SOURCES runtime/ipu_dma_test.cpp runtime/ipu_bits.cpp LIBS ps2_runtime)
# The accuracy test's reference transforms run some 300 million multiply-adds; optimised, they stay
# quick in the sanitizer build too.
set_source_files_properties(runtime/ipu_idct_test.cpp PROPERTIES COMPILE_OPTIONS -O2 SKIP_PRECOMPILE_HEADERS ON)
