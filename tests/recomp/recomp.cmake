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
# The live generator's images (LiveGenerate): a program that calls into a window, and the window.
set(live_images ${KESTREL_GUEST_DIR}/recomp_live.elf)
add_custom_command(OUTPUT ${live_images}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTREL_GUEST_DIR}
  COMMAND ${KESTREL_GUEST_CC} ${KESTREL_GUEST_FLAGS} -c ${CMAKE_CURRENT_SOURCE_DIR}/recomp/guest/live.S
          -o ${KESTREL_GUEST_DIR}/recomp_live.o
  COMMAND ${KESTREL_GUEST_CC} ${KESTREL_GUEST_FLAGS} -static -no-pie -Wl,--build-id=none
          -T ${CMAKE_CURRENT_SOURCE_DIR}/recomp/guest/live.ld -o ${live_images} ${KESTREL_GUEST_DIR}/recomp_live.o
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/recomp/guest/live.S ${CMAKE_CURRENT_SOURCE_DIR}/recomp/guest/live.ld
  COMMENT "Guest images for the live generator"
  VERBATIM)
add_custom_target(recomp_live_images DEPENDS ${live_images})

kestrel_test(recomp_discovery_test SOURCES recomp/discovery_test.cpp recomp/aot_test.cpp recomp/live_test.cpp
             LIBS recomp ps2_live)
add_dependencies(recomp_discovery_test recomp_ops recomp_dispatch kestrel-aot recomp_live_images)

foreach(test recomp_decoder_test recomp_image_test recomp_discovery_test)
  target_compile_definitions(${test} PRIVATE KESTREL_GUEST_DIR="${KESTREL_GUEST_DIR}")
endforeach()
target_compile_definitions(recomp_discovery_test PRIVATE KESTREL_AOT="$<TARGET_FILE:kestrel-aot>"
                           KESTREL_AOT_TEXT_FILE="${CMAKE_CURRENT_LIST_FILE}" KESTREL_LIVE_IMAGES="${live_images}"
                           KESTREL_CXX="${CMAKE_CXX_COMPILER}")

# Discovery over the console's whole main memory (a quarter of it under the sanitizers): a program
# of its own, as it is the longest of the recompiler's tests.
kestrel_test(recomp_discovery_scale_test SOURCES recomp/discovery_scale_test.cpp LIBS recomp)
