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

# Discovery over the console's whole main memory must stay well inside a 30 s budget, also in the
# sanitizer build: the only timed test, so it gets its own program.
foreach(test recomp_decoder_test recomp_image_test recomp_discovery_test)
  target_compile_definitions(${test} PRIVATE KESTREL_GUEST_DIR="${KESTREL_GUEST_DIR}")
endforeach()
target_compile_definitions(recomp_discovery_test PRIVATE KESTREL_AOT="$<TARGET_FILE:kestrel-aot>"
                           KESTREL_AOT_TEXT_FILE="${CMAKE_CURRENT_LIST_FILE}")

add_executable(recomp_discovery_scale_test recomp/discovery_scale_test.cpp)
set_target_properties(recomp_discovery_scale_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(recomp_discovery_scale_test PRIVATE recomp GTest::gtest GTest::gtest_main Threads::Threads)
gtest_discover_tests(recomp_discovery_scale_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 30)
