# Modules of the ahead-of-time build run end to end: a relocatable SNR2 module (with an entries.txt
# line for a function reached only through a pointer), a code window captured at 0x00A00000 and a
# probe, all translated with the main program by kestrel-aot and linked into the test.
find_program(KESTREL_GUEST_OBJCOPY mipsel-linux-gnu-objcopy REQUIRED)
set(module_src ${CMAKE_CURRENT_SOURCE_DIR}/e2e/module)
set(module_dir ${CMAKE_BINARY_DIR}/tests/e2e_module)
set(module_file ${module_dir}/maths.snr)
set(window_file ${module_dir}/frame_0000000001_00A00000.bin)
set(module_ld -static -no-pie -Wl,--build-id=none -Wl,-z,max-page-size=64)
add_custom_command(
  OUTPUT ${module_dir}/main.elf ${module_dir}/main.nm ${module_file} ${window_file}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${module_dir}
  COMMAND ${KESTREL_GUEST_CC} ${KESTREL_GUEST_FLAGS} -c ${module_src}/main.S -o ${module_dir}/main.o
  COMMAND ${KESTREL_GUEST_CC} ${KESTREL_GUEST_FLAGS} ${module_ld} -T ${module_src}/main.ld -o ${module_dir}/main.elf
          ${module_dir}/main.o
  COMMAND ${KESTREL_GUEST_NM} -S --defined-only ${module_dir}/main.elf > ${module_dir}/main.nm
  COMMAND ${KESTREL_GUEST_CC} ${KESTREL_GUEST_FLAGS} -c ${module_src}/module.S -o ${module_dir}/module.o
  COMMAND ${KESTREL_GUEST_CC} ${KESTREL_GUEST_FLAGS} ${module_ld} -T ${module_src}/module.ld -o ${module_dir}/module.elf
          ${module_dir}/module.o
  COMMAND ${KESTREL_GUEST_OBJCOPY} -O binary -j .module ${module_dir}/module.elf ${module_file}
  COMMAND ${KESTREL_GUEST_CC} ${KESTREL_GUEST_FLAGS} -c ${module_src}/window.S -o ${module_dir}/window.o
  COMMAND ${KESTREL_GUEST_CC} ${KESTREL_GUEST_FLAGS} ${module_ld} -T ${module_src}/window.ld
          -Wl,--just-symbols=${module_dir}/main.elf -o ${module_dir}/window.elf ${module_dir}/window.o
  COMMAND ${KESTREL_GUEST_OBJCOPY} -O binary -j .window ${module_dir}/window.elf ${window_file}
  DEPENDS ${module_src}/main.S ${module_src}/main.ld ${module_src}/module.S ${module_src}/module.ld
          ${module_src}/window.S ${module_src}/window.ld
  COMMENT "Guest module fixtures"
  VERBATIM)
add_custom_target(e2e_module_guest DEPENDS ${module_dir}/main.elf)

kestrel_test(e2e_module_test SOURCES e2e/module_test.cpp LIBS kestrel_e2e)
kestrel_aot_link(e2e_module_test ELF ${module_dir}/main.elf DEPENDS e2e_module_guest SHIFT 8 SHARDS 2
                 MODULES ${module_file} WINDOWS ${window_file} ENTRIES ${module_src}/entries.txt PROBES 0x00100004)
target_compile_definitions(e2e_module_test PRIVATE KESTREL_E2E_ELF="${module_dir}/main.elf"
                                                   KESTREL_E2E_MODULE="${module_file}" KESTREL_E2E_WINDOW="${window_file}")
