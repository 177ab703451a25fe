# The vector units' state, XGKICK, the program registry and the dispatcher, over the real VIF,
# rings, vector-unit thread and coprocessor control functions, with a recording GIF, a fake live
# build and recording fake interpreters; the threaded cases also run in the ThreadSanitizer pass.
kestrel_test(vu_micro_test
  SOURCES runtime/vu_state_test.cpp runtime/vu_xgkick_test.cpp runtime/vu_registry_test.cpp runtime/vu_run_test.cpp runtime/vu_timing_scan_test.cpp
          runtime/vu_doubles.cpp runtime/vu_fake_interp.cpp runtime/ring_doubles.cpp runtime/vif_doubles.cpp
          ../runtime/src/vu_micro.cpp ../runtime/src/vu_micro_registry.cpp ../runtime/src/vu_micro_run.cpp ../runtime/src/vu_micro_timing.cpp
          ../runtime/src/vif.cpp ../runtime/src/vif_unpack.cpp ../runtime/src/queue.cpp ../runtime/src/vu_thread.cpp
          ../runtime/src/cop_control.cpp ../runtime/src/state.cpp
  LIBS ps2_os fmt::fmt)

# The micro interpreters: lower and upper instructions, the pair loop with its timing, hand-over
# to compiled code and the micro-code encoder, over the same real dispatcher and doubles; the
# demo's microprograms started through VIF1 on one thread and on the vector-unit thread (also in
# the ThreadSanitizer pass).
kestrel_test(vu_interp_test
  SOURCES runtime/vu_lower_test.cpp runtime/vu_upper_test.cpp runtime/vu_interp_test.cpp runtime/vu_encoder_test.cpp
          runtime/vu_demo_programs_test.cpp
          runtime/vu_interp_fixture.cpp
          runtime/vu_doubles.cpp runtime/ring_doubles.cpp runtime/vif_doubles.cpp
          ../runtime/src/vu_micro.cpp ../runtime/src/vu_micro_registry.cpp ../runtime/src/vu_micro_run.cpp ../runtime/src/vu_micro_timing.cpp
          ../runtime/src/vu_micro_interp.cpp
          ../runtime/src/vif.cpp ../runtime/src/vif_unpack.cpp ../runtime/src/queue.cpp ../runtime/src/vu_thread.cpp
          ../runtime/src/cop_control.cpp ../runtime/src/state.cpp
  LIBS ps2_os fmt::fmt)
target_include_directories(vu_interp_test PRIVATE ${CMAKE_SOURCE_DIR}/demo)
