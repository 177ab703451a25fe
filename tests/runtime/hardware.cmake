# The EE hardware registers, the interrupt controller and its waiting-loop skip, the timers and
# the DMA controller, tested on their own: their sources and the real clock and state stream are
# built into the test with recording stand-ins for the devices around them.
kestrel_test(hardware_test
  SOURCES runtime/hw_regs_test.cpp runtime/timers_test.cpp runtime/dmac_test.cpp runtime/dmac_chain_test.cpp
          runtime/hw_doubles.cpp
          ../runtime/src/hw.cpp ../runtime/src/timers.cpp ../runtime/src/dmac.cpp ../runtime/src/clock.cpp
          ../runtime/src/state.cpp
  LIBS ps2_os fmt::fmt)
# The waiting-loop skip under the real run loop, kernel and memory paths.
kestrel_test(spin_run_test SOURCES runtime/spin_run_test.cpp LIBS ps2_runtime)
