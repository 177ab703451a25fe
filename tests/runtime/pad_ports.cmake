# The pad ports: the mapping on made-up snapshots and the rumble gate; pad scripts on SDL's virtual
# controllers; the window's poll step with pushed events on SDL's dummy video driver.
kestrel_test(pad_ports_test
  SOURCES runtime/pad_ports_test.cpp runtime/pad_script_test.cpp runtime/window_events_test.cpp
  LIBS ps2_runtime)
