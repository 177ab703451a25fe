# The sound pipe, built into its test on its own (the ThreadSanitizer pass runs it), and the sound
# output with its beeps, WAV dumps and the SDL device (dummy and disk drivers: no sound card needed).
kestrel_test(sound_pipe_test
  SOURCES runtime/sound_pipe_test.cpp ../runtime/src/sound_pipe.cpp
  LIBS ps2_os)
kestrel_test(sound_out_test SOURCES runtime/sound_out_test.cpp LIBS ps2_runtime)
