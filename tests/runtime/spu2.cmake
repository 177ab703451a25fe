# The SPU2 sound chip: registers, voices, DMA and sound input, the IRQ, the "spu2" section and traces
# (spu2_test); the output batch with ADPCM, envelopes, volumes, reverb and the WAV dumps
# (spu2_mix_test). Both drive the chip through its functions with the real IOP job queue.
kestrel_test(spu2_test SOURCES runtime/spu2_test.cpp LIBS ps2_runtime)
kestrel_test(spu2_mix_test SOURCES runtime/spu2_mix_test.cpp LIBS ps2_runtime)
