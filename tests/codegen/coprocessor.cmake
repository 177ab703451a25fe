# The generator's texts of the FPU and COP0 operations.
kestrel_test(codegen_coprocessor_test SOURCES codegen/coprocessor_test.cpp LIBS recomp)
