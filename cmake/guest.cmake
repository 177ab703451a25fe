# Guest test programs: small EE programs built from C and assembly sources in the repository with
# Debian's MIPS cross compiler, for the R5900, linked with our own start file and linker script.
# No console SDK is involved.
#
#   kestrel_guest_program(NAME SOURCES src... [FLAGS flag...])
#
# builds ${CMAKE_BINARY_DIR}/guest/NAME.elf and, beside it, NAME.nm (the symbol list of
# mipsel-linux-gnu-nm -S, for tests that compare with it), under a target of the same name whose
# property KESTREL_GUEST_ELF holds the ELF's path. Source paths are relative to the calling
# directory or absolute; FLAGS come after the common ones (-O2 and the R5900 settings).

find_program(KESTREL_GUEST_CC mipsel-linux-gnu-gcc)
find_program(KESTREL_GUEST_NM mipsel-linux-gnu-nm)
if(NOT KESTREL_GUEST_CC OR NOT KESTREL_GUEST_NM)
  message(FATAL_ERROR
    "The MIPS cross compiler is missing (mipsel-linux-gnu-gcc and mipsel-linux-gnu-nm): the recompiler's "
    "tests are built from guest programs and cannot be left out. Install it with ./scripts/setup "
    "(Debian packages gcc-mipsel-linux-gnu and binutils-mipsel-linux-gnu).")
endif()

set(KESTREL_GUEST_FLAGS -march=r5900 -mabi=32 -msingle-float -G0 -fno-pic -mno-abicalls -ffreestanding -nostdlib
    -O2 -Wall -Wextra)
set(KESTREL_GUEST_DIR ${CMAKE_BINARY_DIR}/guest)
set(KESTREL_GUEST_SUPPORT ${CMAKE_CURRENT_LIST_DIR}/guest)

# Compiles one guest source into an object; header changes are tracked through a depfile.
# Plain assembly (.s) is not preprocessed, so it has no depfile and depends on itself alone.
function(_kestrel_guest_compile source object flags)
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
    COMMAND ${KESTREL_GUEST_CC} ${KESTREL_GUEST_FLAGS} ${flags} -I${CMAKE_SOURCE_DIR} ${depend_flags}
            -c ${source} -o ${object}
    DEPENDS ${source}
    ${depfile}
    COMMENT "Guest compile ${source}"
    VERBATIM)
endfunction()

# The start file and the division helpers, shared by every guest program.
set(KESTREL_GUEST_RUNTIME ${KESTREL_GUEST_DIR}/runtime/start.o ${KESTREL_GUEST_DIR}/runtime/divide.o)
_kestrel_guest_compile(${KESTREL_GUEST_SUPPORT}/start.S ${KESTREL_GUEST_DIR}/runtime/start.o "")
_kestrel_guest_compile(${KESTREL_GUEST_SUPPORT}/divide.c ${KESTREL_GUEST_DIR}/runtime/divide.o "")
add_custom_target(kestrel_guest_runtime DEPENDS ${KESTREL_GUEST_RUNTIME})

function(kestrel_guest_program name)
  cmake_parse_arguments(G "" "" "SOURCES;FLAGS" ${ARGN})
  if(NOT G_SOURCES)
    message(FATAL_ERROR "kestrel_guest_program(${name}): no SOURCES")
  endif()
  set(objects "")
  foreach(source ${G_SOURCES})
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(stem ${source} NAME)
    set(object ${KESTREL_GUEST_DIR}/${name}.dir/${stem}.o)
    _kestrel_guest_compile(${source} ${object} "${G_FLAGS}")
    list(APPEND objects ${object})
  endforeach()
  set(elf ${KESTREL_GUEST_DIR}/${name}.elf)
  set(script ${KESTREL_GUEST_SUPPORT}/guest.ld)
  # The start file goes first so that _start opens the code segment. No -lgcc: see divide.c.
  add_custom_command(OUTPUT ${elf} ${KESTREL_GUEST_DIR}/${name}.nm
    COMMAND ${KESTREL_GUEST_CC} ${KESTREL_GUEST_FLAGS} -static -no-pie -T ${script} -Wl,--build-id=none
            -Wl,-z,max-page-size=64 -o ${elf} ${KESTREL_GUEST_DIR}/runtime/start.o ${objects}
            ${KESTREL_GUEST_DIR}/runtime/divide.o
    COMMAND ${KESTREL_GUEST_NM} -S --defined-only ${elf} > ${KESTREL_GUEST_DIR}/${name}.nm
    DEPENDS ${objects} ${KESTREL_GUEST_RUNTIME} ${script}
    COMMENT "Guest link ${name}.elf"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${elf})
  add_dependencies(${name} kestrel_guest_runtime)
  set_target_properties(${name} PROPERTIES KESTREL_GUEST_ELF ${elf})
endfunction()
