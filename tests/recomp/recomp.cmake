# The recompiler's front end: decoder, ELF32 image, SNR2 modules, code discovery, kestrel-aot.
kestrel_guest_program(recomp_ops SOURCES recomp/guest/ops.s)
kestrel_guest_program(recomp_dispatch SOURCES recomp/guest/dispatch.c)

kestrel_test(recomp_decoder_test SOURCES recomp/decoder_test.cpp LIBS recomp)
add_dependencies(recomp_decoder_test recomp_ops)
kestrel_test(recomp_image_test SOURCES recomp/elf_test.cpp LIBS recomp)
add_dependencies(recomp_image_test recomp_dispatch)
kestrel_test(recomp_snr2_test SOURCES recomp/snr2_test.cpp LIBS recomp)
kestrel_test(recomp_hostile_test SOURCES recomp/hostile_test.cpp LIBS recomp)
add_dependencies(recomp_hostile_test kestrel-aot)
target_compile_definitions(recomp_hostile_test PRIVATE KESTREL_AOT="$<TARGET_FILE:kestrel-aot>")
kestrel_test(recomp_discovery_test SOURCES recomp/discovery_test.cpp recomp/aot_test.cpp LIBS recomp)
add_dependencies(recomp_discovery_test recomp_ops recomp_dispatch kestrel-aot)

foreach(test recomp_decoder_test recomp_image_test recomp_discovery_test)
  target_compile_definitions(${test} PRIVATE KESTREL_GUEST_DIR="${KESTREL_GUEST_DIR}")
endforeach()
target_compile_definitions(recomp_discovery_test PRIVATE KESTREL_AOT="$<TARGET_FILE:kestrel-aot>"
                           KESTREL_AOT_TEXT_FILE="${CMAKE_CURRENT_LIST_FILE}")

# Discovery over the console's whole main memory (a quarter of it under the sanitizers): a program
# of its own, as it is the longest of the recompiler's tests.
kestrel_test(recomp_discovery_scale_test SOURCES recomp/discovery_scale_test.cpp LIBS recomp)
