# The live_overlay guest program, whose overlay code the ahead-of-time build cannot have (see
# live_overlay/main.c), at build/tests/live_overlay/overlay.elf, and its runner
# build/tests/kestrel-overlay (the runner's entry with the program's translated units). The overlay
# is linked twice on its own, for the window at 0x01F00000 and for 0x01000000, turned into bytes
# and included in the program's read-only data.
set(overlay_src ${CMAKE_CURRENT_SOURCE_DIR}/runtime/live_overlay)
set(overlay_dir ${CMAKE_BINARY_DIR}/tests/live_overlay)
set(KESTREL_OVERLAY_ELF ${overlay_dir}/overlay.elf)
_kestrel_cross_compile(${overlay_src}/overlay.c ${overlay_dir}/overlay.o "${KESTREL_GUEST_FLAGS}" "")
set(overlay_bins "")
foreach(place "window;0x01F00000" "loaded;0x01000000")
  list(GET place 0 name)
  list(GET place 1 address)
  add_custom_command(OUTPUT ${overlay_dir}/overlay_${name}.bin
    COMMAND ${KESTREL_GUEST_CC} ${KESTREL_GUEST_FLAGS} -static -no-pie -Wl,--build-id=none -T ${overlay_src}/overlay.ld
            -Wl,--defsym=OVERLAY_BASE=${address} -o ${overlay_dir}/overlay_${name}.elf ${overlay_dir}/overlay.o
    COMMAND ${KESTREL_GUEST_OBJCOPY} -O binary -j .overlay ${overlay_dir}/overlay_${name}.elf
            ${overlay_dir}/overlay_${name}.bin
    DEPENDS ${overlay_dir}/overlay.o ${overlay_src}/overlay.ld
    COMMENT "Guest overlay for ${address}"
    VERBATIM)
  list(APPEND overlay_bins ${overlay_dir}/overlay_${name}.bin)
endforeach()
_kestrel_cross_compile(${overlay_src}/main.c ${overlay_dir}/main.o "${KESTREL_GUEST_FLAGS}" "")
add_custom_command(OUTPUT ${overlay_dir}/overlay_bytes.o
  COMMAND ${KESTREL_GUEST_CC} ${KESTREL_GUEST_FLAGS} -Wa,-I${overlay_dir} -c ${overlay_src}/overlay_bytes.S
          -o ${overlay_dir}/overlay_bytes.o
  DEPENDS ${overlay_src}/overlay_bytes.S ${overlay_bins}
  COMMENT "Guest overlay bytes"
  VERBATIM)
add_custom_command(OUTPUT ${KESTREL_OVERLAY_ELF}
  COMMAND ${KESTREL_GUEST_CC} ${KESTREL_GUEST_FLAGS} -static -no-pie -T ${overlay_src}/program.ld -Wl,--build-id=none
          -Wl,-z,max-page-size=64 -o ${KESTREL_OVERLAY_ELF} ${KESTREL_GUEST_DIR}/runtime/start.o ${overlay_dir}/main.o
          ${overlay_dir}/overlay_bytes.o ${KESTREL_GUEST_DIR}/runtime/divide.o
  DEPENDS ${overlay_dir}/main.o ${overlay_dir}/overlay_bytes.o ${KESTREL_GUEST_RUNTIME} ${overlay_src}/program.ld
  COMMENT "Guest link overlay.elf"
  VERBATIM)
add_custom_target(live_overlay_elf ALL DEPENDS ${KESTREL_OVERLAY_ELF})
add_dependencies(live_overlay_elf kestrel_guest_runtime)
kestrel_aot_program(kestrel-overlay ELF ${KESTREL_OVERLAY_ELF} DEPENDS live_overlay_elf
                    SOURCES ${CMAKE_SOURCE_DIR}/runtime/src/main.cpp SHARDS 2)
set_target_properties(kestrel-overlay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

# The road of a miss with test doubles, and the runs of kestrel-overlay with the real compiler, join
# the live translator's test program.
target_sources(live_library_test PRIVATE runtime/ee_live_miss_test.cpp runtime/e2e_live_miss_test.cpp)
add_dependencies(live_library_test kestrel-overlay)
target_compile_definitions(live_library_test PRIVATE KESTREL_OVERLAY_RUNNER="$<TARGET_FILE:kestrel-overlay>"
                                                     KESTREL_OVERLAY_ELF="${KESTREL_OVERLAY_ELF}")
