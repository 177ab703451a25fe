# Console arithmetic headers (multimedia and floating point) against independent references.
kestrel_test(mmi_test SOURCES ps2/mmi_test.cpp LIBS ps2_headers)
kestrel_test(fpu_test SOURCES ps2/fpu_test.cpp LIBS ps2_headers)
# The host division and square root that the float checks compare with must stay plain IEEE
# single precision: no fast-math, no fused operations.
target_compile_options(fpu_test PRIVATE -fno-fast-math -ffp-contract=off)
