# The generator's lowering texts of loads and stores, multiply/divide and system operations, MMI
# operations and delay-slot combinations.
kestrel_test(codegen_lowering_test SOURCES codegen/lowering_test.cpp LIBS recomp)
