# The live builds: the compiler driver both share (LiveDriver: compiler search, flags, headers,
# parallel compiles and the link with clang++ and fake compilers, stop_all, the killed runner;
# LiveSchedule: urgent, held and cancelled jobs, failures, priority; LiveProcess: signal codes, the
# step time limit, the guard) and
# the live build of vector-unit programs (VuLive: settings, stamp, start-up, batches built with
# clang++ at -O1 and run against the interpreter, failures; the threaded cases also in the
# ThreadSanitizer pass).
kestrel_test(live_driver_test SOURCES live/live_driver_test.cpp live/live_schedule_test.cpp live/live_process_test.cpp LIBS ps2_live)
target_compile_definitions(live_driver_test PRIVATE KESTREL_CXX="${CMAKE_CXX_COMPILER}")

kestrel_test(vu_live_test
  SOURCES live/vu_live_test.cpp ../runtime/src/vu_live/vu_live.cpp
          runtime/vu_interp_fixture.cpp runtime/vu_doubles.cpp runtime/ring_doubles.cpp runtime/vif_doubles.cpp
          ../runtime/src/vu_micro.cpp ../runtime/src/vu_micro_registry.cpp ../runtime/src/vu_micro_run.cpp ../runtime/src/vu_micro_timing.cpp
          ../runtime/src/vu_micro_interp.cpp
          ../runtime/src/vif.cpp ../runtime/src/vif_unpack.cpp ../runtime/src/queue.cpp ../runtime/src/vu_thread.cpp
          ../runtime/src/cop_control.cpp ../runtime/src/state.cpp
  LIBS ps2_live vu_translator ps2_os fmt::fmt)
target_include_directories(vu_live_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/runtime)
# The real live build instead of the doubles' stand-in.
target_compile_definitions(vu_live_test PRIVATE KESTREL_REAL_VU_LIVE=1 KESTREL_CXX="${CMAKE_CXX_COMPILER}")
