# (Named to sort after e2e.cmake, which defines kestrel_e2e_test.)
# The FPU, COP0 and COP2 (VU0 macro) operations run through translated code: one guest program for
# all three.
kestrel_e2e_test(e2e_coprocessor_test GUEST e2e/guest/fpu.S e2e/guest/cop0.S e2e/guest/cop2.S
                 SOURCES e2e/fpu_test.cpp e2e/cop0_test.cpp e2e/cop2_test.cpp SHIFT 10)
# The VCALLMS case runs the demo's VU0 program (demo/vu_code.hpp).
target_include_directories(e2e_coprocessor_test PRIVATE ${CMAKE_SOURCE_DIR}/demo)
