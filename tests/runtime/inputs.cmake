# Host inputs to the machine: patch files and PS2_POKE, scripted presses and stick values, the pad
# state with its hand-over to the SIO2 port, and the wide-screen rule.
kestrel_test(inputs_test
  SOURCES runtime/patches_test.cpp runtime/pads_test.cpp runtime/presses_test.cpp runtime/wide_test.cpp
  LIBS ps2_runtime)
