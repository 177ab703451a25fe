# (Named to sort after e2e.cmake, which defines kestrel_e2e_test.)
# The FPU and COP0 operations run through translated code: one guest program for both.
kestrel_e2e_test(e2e_coprocessor_test GUEST e2e/guest/fpu.S e2e/guest/cop0.S
                 SOURCES e2e/fpu_test.cpp e2e/cop0_test.cpp SHIFT 10)
