# The machine clock, the run loop, guest threads and the COP0 entry functions.
kestrel_test(clock_test SOURCES runtime/clock_test.cpp LIBS ps2_runtime)
kestrel_test(cop0_test SOURCES runtime/cop0_test.cpp LIBS ps2_runtime)
kestrel_test(threads_test SOURCES runtime/threads_test.cpp runtime/guest_call_test.cpp runtime/guest_units.cpp
             LIBS ps2_runtime)
kestrel_test(run_loop_test SOURCES runtime/run_loop_test.cpp runtime/guest_units.cpp LIBS ps2_runtime)
