# The SIO2 port: registers, DMA, the controller protocol and the "sio2" section; the memory card's
# protocol and its file (on temporary files).
kestrel_test(sio2_test
  SOURCES runtime/sio2_test.cpp runtime/memory_card_test.cpp
  LIBS ps2_runtime)
