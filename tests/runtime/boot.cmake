# Boot and ELF loading, and the frame sequence.
find_program(KESTREL_GUEST_OBJCOPY mipsel-linux-gnu-objcopy REQUIRED)

# The loader fixture: a guest program with code, data, .bss and scratchpad segments, and beside it
# what GNU objcopy makes of each section, which the loaded memory must equal.
set(boot_fixture_dir ${CMAKE_BINARY_DIR}/tests/boot_fixture)
set(boot_fixture_src ${CMAKE_CURRENT_SOURCE_DIR}/runtime/boot_fixture)
add_custom_command(
  OUTPUT ${boot_fixture_dir}/fixture.elf ${boot_fixture_dir}/fixture.nm ${boot_fixture_dir}/text.bin
         ${boot_fixture_dir}/data.bin ${boot_fixture_dir}/spad.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${boot_fixture_dir}
  COMMAND ${KESTREL_GUEST_CC} ${KESTREL_GUEST_FLAGS} -c ${boot_fixture_src}/fixture.S -o ${boot_fixture_dir}/fixture.o
  COMMAND ${KESTREL_GUEST_CC} ${KESTREL_GUEST_FLAGS} -static -no-pie -T ${boot_fixture_src}/fixture.ld
          -Wl,--build-id=none -Wl,-z,max-page-size=64 -o ${boot_fixture_dir}/fixture.elf ${boot_fixture_dir}/fixture.o
  COMMAND ${KESTREL_GUEST_NM} --defined-only ${boot_fixture_dir}/fixture.elf > ${boot_fixture_dir}/fixture.nm
  COMMAND ${KESTREL_GUEST_OBJCOPY} -O binary -j .text ${boot_fixture_dir}/fixture.elf ${boot_fixture_dir}/text.bin
  COMMAND ${KESTREL_GUEST_OBJCOPY} -O binary -j .data ${boot_fixture_dir}/fixture.elf ${boot_fixture_dir}/data.bin
  COMMAND ${KESTREL_GUEST_OBJCOPY} -O binary -j .spad ${boot_fixture_dir}/fixture.elf ${boot_fixture_dir}/spad.bin
  DEPENDS ${boot_fixture_src}/fixture.S ${boot_fixture_src}/fixture.ld
  COMMENT "Guest loader fixture"
  VERBATIM)
add_custom_target(boot_fixture DEPENDS ${boot_fixture_dir}/fixture.elf)

kestrel_test(boot_test SOURCES runtime/boot_test.cpp LIBS ps2_runtime)
add_dependencies(boot_test boot_fixture)
target_compile_definitions(boot_test PRIVATE KESTREL_BOOT_FIXTURE="${boot_fixture_dir}")

# The vblank linked with recording stand-ins of everything it calls.
kestrel_test(vblank_test
  SOURCES runtime/vblank_test.cpp runtime/vblank_fakes.cpp ../runtime/src/vblank.cpp ../runtime/src/options.cpp
  LIBS ps2_os fmt::fmt)
