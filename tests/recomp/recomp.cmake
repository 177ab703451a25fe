# The recompiler's front end: decoder, ELF32 image, SNR2 modules, code discovery, kestrel-aot.
kestrel_guest_program(recomp_ops SOURCES recomp/guest/ops.s)
kestrel_guest_program(recomp_dispatch SOURCES recomp/guest/dispatch.c)

kestrel_test(recomp_decoder_test SOURCES recomp/decoder_test.cpp LIBS recomp)
add_dependencies(recomp_decoder_test recomp_ops)
