# Guest test programs: small EE programs built from C and assembly sources in the repository with
# Debian's MIPS cross compiler, for the R5900, linked with our own start file and linker script.
# No console SDK is involved.
#
#   kestrel_guest_program(NAME SOURCES src... [FLAGS flag...] [ON_REQUEST])
#
# builds ${CMAKE_BINARY_DIR}/guest/NAME.elf and, beside it, NAME.nm (the symbol list of
# mipsel-linux-gnu-nm -S, for tests that compare with it), under a target of the same name whose
# property KESTREL_GUEST_ELF holds the ELF's path. Source paths are relative to the calling
# directory or absolute; FLAGS come after the common ones (-O2 and the R5900 settings). Every
# program links the print library (see below): `#include "ee_print.h"` and call printf.

find_program(KESTREL_GUEST_CC mipsel-linux-gnu-gcc)
find_program(KESTREL_GUEST_NM mipsel-linux-gnu-nm)
find_program(KESTREL_GUEST_OBJCOPY mipsel-linux-gnu-objcopy)
find_program(KESTREL_GUEST_AR mipsel-linux-gnu-ar)
if(NOT KESTREL_GUEST_CC OR NOT KESTREL_GUEST_NM OR NOT KESTREL_GUEST_OBJCOPY OR NOT KESTREL_GUEST_AR)
  message(FATAL_ERROR
    "The MIPS cross compiler is missing (mipsel-linux-gnu-gcc, mipsel-linux-gnu-nm, mipsel-linux-gnu-objcopy "
    "and mipsel-linux-gnu-ar): the recompiler's and the IOP's tests are built from guest programs and "
    "cannot be left out. Install it with ./scripts/setup (Debian packages gcc-mipsel-linux-gnu and "
    "binutils-mipsel-linux-gnu).")
endif()

set(KESTREL_GUEST_FLAGS -march=r5900 -mabi=32 -msingle-float -G0 -fno-pic -mno-abicalls -ffreestanding -nostdlib
    -O2 -Wall -Wextra)
set(KESTREL_GUEST_DIR ${CMAKE_BINARY_DIR}/guest)
set(KESTREL_GUEST_SUPPORT ${CMAKE_CURRENT_LIST_DIR}/guest)

# Compiles one guest source into an object with the given processor flags (base) and the
# program's own (flags); header changes are tracked through a depfile. Plain assembly (.s) is not
# preprocessed, so it has no depfile and depends on itself alone.
function(_kestrel_cross_compile source object base flags)
  get_filename_component(dir ${object} DIRECTORY)
  if(source MATCHES "\\.s$")
    set(depend_flags "")
    set(depfile "")
  else()
    set(depend_flags -MD -MF ${object}.d)
    set(depfile DEPFILE ${object}.d)
  endif()
  add_custom_command(OUTPUT ${object}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${KESTREL_GUEST_CC} ${base} ${flags} -I${CMAKE_SOURCE_DIR} ${depend_flags}
            -c ${source} -o ${object}
    DEPENDS ${source}
    ${depfile}
    COMMENT "Guest compile ${source}"
    VERBATIM)
endfunction()

# Compiles a program's sources (relative to the calling directory, or absolute) into objects in
# dir/NAME.dir and sets `out` to their list.
function(_kestrel_cross_objects out name dir base flags)
  set(objects "")
  foreach(source ${ARGN})
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(stem ${source} NAME)
    set(object ${dir}/${name}.dir/${stem}.o)
    _kestrel_cross_compile(${source} ${object} "${base}" "${flags}")
    list(APPEND objects ${object})
  endforeach()
  set(${out} ${objects} PARENT_SCOPE)
endfunction()

# The start file and the division helpers, shared by every guest program, and the print library
# (ee_print.h: printf through the IOP's FILEIO server, with the SIF RPC client under it, and the
# kernel calls of ee_kernel.S), an archive whose pieces a program gets only when it uses them.
set(KESTREL_GUEST_PRINT ${KESTREL_GUEST_DIR}/runtime/libkestrel_print.a)
set(KESTREL_GUEST_RUNTIME ${KESTREL_GUEST_DIR}/runtime/start.o ${KESTREL_GUEST_DIR}/runtime/divide.o
    ${KESTREL_GUEST_PRINT})
_kestrel_cross_compile(${KESTREL_GUEST_SUPPORT}/start.S ${KESTREL_GUEST_DIR}/runtime/start.o "${KESTREL_GUEST_FLAGS}" "")
_kestrel_cross_compile(${KESTREL_GUEST_SUPPORT}/divide.c ${KESTREL_GUEST_DIR}/runtime/divide.o "${KESTREL_GUEST_FLAGS}" "")
_kestrel_cross_compile(${KESTREL_GUEST_SUPPORT}/ee_print.c ${KESTREL_GUEST_DIR}/runtime/ee_print.o "${KESTREL_GUEST_FLAGS}" "")
_kestrel_cross_compile(${KESTREL_GUEST_SUPPORT}/ee_kernel.S ${KESTREL_GUEST_DIR}/runtime/ee_kernel.o "${KESTREL_GUEST_FLAGS}" "")
add_custom_command(OUTPUT ${KESTREL_GUEST_PRINT}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${KESTREL_GUEST_PRINT}
  COMMAND ${KESTREL_GUEST_AR} rcs ${KESTREL_GUEST_PRINT} ${KESTREL_GUEST_DIR}/runtime/ee_print.o
          ${KESTREL_GUEST_DIR}/runtime/ee_kernel.o
  DEPENDS ${KESTREL_GUEST_DIR}/runtime/ee_print.o ${KESTREL_GUEST_DIR}/runtime/ee_kernel.o
  COMMENT "Guest library libkestrel_print.a"
  VERBATIM)
add_custom_target(kestrel_guest_runtime DEPENDS ${KESTREL_GUEST_RUNTIME})

function(kestrel_guest_program name)
  cmake_parse_arguments(G "ON_REQUEST" "" "SOURCES;FLAGS" ${ARGN})
  if(NOT G_SOURCES)
    message(FATAL_ERROR "kestrel_guest_program(${name}): no SOURCES")
  endif()
  _kestrel_cross_objects(objects ${name} ${KESTREL_GUEST_DIR} "${KESTREL_GUEST_FLAGS}"
                         "-I${KESTREL_GUEST_SUPPORT};${G_FLAGS}" ${G_SOURCES})
  set(elf ${KESTREL_GUEST_DIR}/${name}.elf)
  set(script ${KESTREL_GUEST_SUPPORT}/guest.ld)
  # The start file goes first so that _start opens the code segment. No -lgcc: see divide.c.
  add_custom_command(OUTPUT ${elf} ${KESTREL_GUEST_DIR}/${name}.nm
    COMMAND ${KESTREL_GUEST_CC} ${KESTREL_GUEST_FLAGS} -static -no-pie -T ${script} -Wl,--build-id=none
            -Wl,-z,max-page-size=64 -o ${elf} ${KESTREL_GUEST_DIR}/runtime/start.o ${objects}
            ${KESTREL_GUEST_PRINT} ${KESTREL_GUEST_DIR}/runtime/divide.o
    COMMAND ${KESTREL_GUEST_NM} -S --defined-only ${elf} > ${KESTREL_GUEST_DIR}/${name}.nm
    DEPENDS ${objects} ${KESTREL_GUEST_RUNTIME} ${script}
    COMMENT "Guest link ${name}.elf"
    VERBATIM)
  # ON_REQUEST: built only when asked for by name (a benchmark's program), not by "all".
  if(G_ON_REQUEST)
    add_custom_target(${name} DEPENDS ${elf})
  else()
    add_custom_target(${name} ALL DEPENDS ${elf})
  endif()
  add_dependencies(${name} kestrel_guest_runtime)
  set_target_properties(${name} PROPERTIES KESTREL_GUEST_ELF ${elf})
endfunction()

# IOP test code: R3000 code built from C and assembly with the same cross compiler, either as a
# raw binary that a test or a benchmark loads into IOP RAM at its base address, or as an IRX
# module that the IOP's module loader places, relocates, links and starts.
#
#   kestrel_iop_program(NAME SOURCES src... [FLAGS flag...] [BASE address] [IRX])
#
# builds ${CMAKE_BINARY_DIR}/guest/iop/NAME.bin (the bytes from BASE, 0x00100000 unless given, to
# the end of the initialised data; .bss is not in it, so the loader clears it), NAME.elf and NAME.nm
# (symbols as for guest programs), under a target NAME whose property KESTREL_IOP_BIN holds the
# binary's path. There is no start file: callers enter the code at a symbol's address.
#
# With IRX it builds NAME.irx instead (property KESTREL_IOP_IRX): linked at address 0 keeping its
# relocations (ld -q) by cmake/guest/irx.ld, which makes the module record (.iopmod) from the
# symbol _start (the entry), the section sizes and the name that IRX_MODULE gives, under a program
# header of type 0x70000080; irx_type.sh then sets the ELF type to 0xFF81. NAME.nm holds offsets
# from the module's start. cmake/guest/irx.h has the macros for the module name and for import and
# export tables.
#
# Debian's libgcc is built for a later MIPS level and uses instructions the R3000 lacks, so
# divide.c is compiled for the R3000 and linked in its place. Use .set noreorder in assembly where
# the exact sequence matters.
set(KESTREL_IOP_FLAGS -march=r3000 -mabi=32 -msoft-float -mno-abicalls -fno-pic -G0 -ffreestanding -nostdlib
    -O2 -Wall -Wextra)
set(KESTREL_IOP_DIR ${KESTREL_GUEST_DIR}/iop)
_kestrel_cross_compile(${KESTREL_GUEST_SUPPORT}/divide.c ${KESTREL_IOP_DIR}/runtime/divide.o "${KESTREL_IOP_FLAGS}" "")
add_custom_target(kestrel_iop_runtime DEPENDS ${KESTREL_IOP_DIR}/runtime/divide.o)

function(kestrel_iop_program name)
  cmake_parse_arguments(I "IRX" "BASE" "SOURCES;FLAGS" ${ARGN})
  if(NOT I_SOURCES)
    message(FATAL_ERROR "kestrel_iop_program(${name}): no SOURCES")
  endif()
  if(NOT I_BASE)
    set(I_BASE 0x00100000)
  endif()
  _kestrel_cross_objects(objects ${name} ${KESTREL_IOP_DIR} "${KESTREL_IOP_FLAGS}" "${I_FLAGS}" ${I_SOURCES})
  set(elf ${KESTREL_IOP_DIR}/${name}.elf)
  set(nm ${KESTREL_IOP_DIR}/${name}.nm)
  set(divide ${KESTREL_IOP_DIR}/runtime/divide.o)
  if(I_IRX)
    set(out ${KESTREL_IOP_DIR}/${name}.irx)
    set(script ${KESTREL_GUEST_SUPPORT}/irx.ld)
    add_custom_command(OUTPUT ${elf} ${out} ${nm}
      COMMAND ${KESTREL_GUEST_CC} ${KESTREL_IOP_FLAGS} -static -no-pie -T ${script} -Wl,--build-id=none -Wl,-q
              -Wl,-z,max-page-size=16 -o ${elf} ${objects} ${divide}
      COMMAND sh ${KESTREL_GUEST_SUPPORT}/irx_type.sh ${elf} ${out}
      COMMAND ${KESTREL_GUEST_NM} -S --defined-only ${elf} > ${nm}
      DEPENDS ${objects} ${divide} ${script} ${KESTREL_GUEST_SUPPORT}/irx_type.sh
      COMMENT "IOP link ${name}.irx"
      VERBATIM)
    set(property KESTREL_IOP_IRX)
  else()
    set(out ${KESTREL_IOP_DIR}/${name}.bin)
    set(script ${KESTREL_GUEST_SUPPORT}/iop.ld)
    add_custom_command(OUTPUT ${elf} ${out} ${nm}
      COMMAND ${KESTREL_GUEST_CC} ${KESTREL_IOP_FLAGS} -static -no-pie -T ${script} -Wl,--build-id=none
              -Wl,--defsym=KESTREL_IOP_BASE=${I_BASE} -o ${elf} ${objects} ${divide}
      COMMAND ${KESTREL_GUEST_OBJCOPY} -O binary ${elf} ${out}
      COMMAND ${KESTREL_GUEST_NM} -S --defined-only ${elf} > ${nm}
      DEPENDS ${objects} ${divide} ${script}
      COMMENT "IOP link ${name}.bin"
      VERBATIM)
    set(property KESTREL_IOP_BIN)
  endif()
  add_custom_target(${name} ALL DEPENDS ${out})
  add_dependencies(${name} kestrel_iop_runtime)
  set_target_properties(${name} PROPERTIES ${property} ${out})
endfunction()
