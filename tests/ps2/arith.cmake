# Console arithmetic headers (multimedia and floating point) against independent references.
kestrel_test(mmi_test SOURCES ps2/mmi_test.cpp LIBS ps2_headers)
kestrel_test(fpu_test SOURCES ps2/fpu_test.cpp LIBS ps2_headers)
kestrel_test(vu_test SOURCES ps2/vu_exact_test.cpp ps2/vu_fast_test.cpp ps2/vu_efu_test.cpp ps2/vu_headers_test.cpp
             LIBS ps2_headers)
target_compile_definitions(vu_test PRIVATE KESTREL_CXX="${CMAKE_CXX_COMPILER}")
