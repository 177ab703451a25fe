# The frames fixture: a guest program that works frame after frame until the frame limit (with the
# argument "handler", inside its vblank handler), at build/tests/frames/frames.elf, and its runner
# build/tests/kestrel-frames (the runner's entry with the program's translated units).
kestrel_guest_program(frames SOURCES runtime/frames/frames.c)
set(KESTREL_FRAMES_ELF ${CMAKE_BINARY_DIR}/tests/frames/frames.elf)
add_custom_command(OUTPUT ${KESTREL_FRAMES_ELF}
  COMMAND ${CMAKE_COMMAND} -E copy ${KESTREL_GUEST_DIR}/frames.elf ${KESTREL_FRAMES_ELF}
  DEPENDS ${KESTREL_GUEST_DIR}/frames.elf frames
  VERBATIM)
add_custom_target(frames_elf ALL DEPENDS ${KESTREL_FRAMES_ELF})
kestrel_aot_program(kestrel-frames ELF ${KESTREL_FRAMES_ELF} DEPENDS frames_elf
                    SOURCES ${CMAKE_SOURCE_DIR}/runtime/src/main.cpp SHARDS 2)
set_target_properties(kestrel-frames PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
