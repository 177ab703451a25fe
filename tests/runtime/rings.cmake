# The message rings, the vector-unit thread with render forwarding, and the coprocessor control
# functions, tested on their own: their sources are built into the tests with recording stand-ins
# for the devices around them (which also keeps the ThreadSanitizer pass short).
kestrel_test(ring_test
  SOURCES runtime/ring_test.cpp runtime/ring_doubles.cpp ../runtime/src/queue.cpp
  LIBS ps2_os fmt::fmt)
kestrel_test(vu_thread_test
  SOURCES runtime/vu_thread_test.cpp runtime/cop_control_test.cpp runtime/ring_doubles.cpp runtime/ring_vu_double.cpp runtime/ring_vif_double.cpp runtime/ring_gif_double.cpp
          ../runtime/src/queue.cpp ../runtime/src/vu_thread.cpp ../runtime/src/cop_control.cpp
  LIBS ps2_os fmt::fmt)
