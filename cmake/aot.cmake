# Guest programs as native code: kestrel-aot translates a guest ELF into C++ code units, which are
# compiled into a static library and linked with the runtime.
#
#   kestrel_aot_units(LIB ELF path [DEPENDS target...] [SHIFT bits] [SHARDS count] [ENTRIES file]
#                     [MODULES snr2...] [WINDOWS capture...] [PROBES address...])
#       the static library LIB of the program's translated units and its table; linking it
#       provides register_generated_code(). The source goes to ${CMAKE_BINARY_DIR}/aot/LIB.
#       MODULES are relocatable SNR2 module files and WINDOWS code windows captured while the game
#       ran, each translated as a module; ENTRIES is an entries.txt of code entry points; PROBES
#       are guest addresses (hexadecimal) whose instructions print the registers when they run.
#   kestrel_aot_link(TARGET ELF path [VU_TABLE source | VU_LIB lib] [the same options])
#       links an existing executable with the units of a program (library TARGET_units) and the
#       table of compiled vector-unit programs (VU_TABLE, a generated source defining
#       register_generated_vu, or VU_LIB, a library of kestrel_vu_programs below; without either
#       an empty one).
#   kestrel_aot_program(NAME ELF path SOURCES src... [LIBS lib...] [the same options])
#       an executable of the sources, the program's units and the runtime.
#
# SHIFT is log2 of the unit size in bytes (14, units of 16 KiB, unless given); small programs in
# tests use smaller units. Which units exist is known only once the program has been analysed, so
# the library is built from a fixed number of shard files that include the unit files between
# them, each unit always in the same shard. Unless SHARDS is given there are as many shards as the
# build machine has cores (at least 4), and, when the ELF is already there at configure time (a
# game's program; the count follows it at each configure), at least as many as it can have units,
# so that each shard holds about one unit:
# the compile then runs in as many jobs as there are cores, each job needs the memory of one unit,
# and a unit whose text changed recompiles its own shard and no other. kestrel-aot rewrites a file
# only when its text changes, so a shard none of whose units changed is not compiled again.
#
# Generated code is always compiled optimised: unoptimised, its tail calls between units would
# still be guaranteed, but every guest instruction would cost many host ones. Its debug information
# is line tables only (a fifth of the compile time is saved) unless KESTREL_AOT_DEBUG is on.

option(KESTREL_AOT_DEBUG "Full debug information for generated code" OFF)
set(KESTREL_AOT_FLAGS -O2 -Wno-unused-label -Wno-unused-parameter)
if(NOT KESTREL_AOT_DEBUG)
  list(APPEND KESTREL_AOT_FLAGS $<$<CONFIG:RelWithDebInfo,Debug>:-gline-tables-only>)
endif()
cmake_host_system_information(RESULT KESTREL_CORES QUERY NUMBER_OF_LOGICAL_CORES)

# The shard count of a program whose SHARDS is not given (see above), in `out`.
function(_kestrel_aot_shards elf shift out)
  set(shards 4)
  if(KESTREL_CORES GREATER shards)
    set(shards ${KESTREL_CORES})
  endif()
  if(EXISTS ${elf})
    file(SIZE ${elf} size)
    math(EXPR units "(${size} >> ${shift}) + 1")
    if(units GREATER shards)
      set(shards ${units})
      if(shards GREATER 1024)
        set(shards 1024)
      endif()
    endif()
  endif()
  set(${out} ${shards} PARENT_SCOPE)
endfunction()

set(KESTREL_AOT_ONE ELF SHIFT SHARDS ENTRIES)
set(KESTREL_AOT_MANY DEPENDS MODULES WINDOWS PROBES)

# The arguments of kestrel_aot_units that were given, as a list to pass on.
macro(_kestrel_aot_pass out)
  set(${out} "")
  foreach(key ${KESTREL_AOT_ONE} ${KESTREL_AOT_MANY})
    if(DEFINED A_${key})
      list(APPEND ${out} ${key} ${A_${key}})
    endif()
  endforeach()
endmacro()

# Like the live builds, generated units round each float add and multiply on its own.
list(APPEND KESTREL_AOT_FLAGS -ffp-contract=off)
# One round of each instruction-combining pass instead of rounds until nothing changes: on
# generated units the later rounds find nothing to change (the same machine code, measured on the
# benchmarks' units) but cost about 7% of the compile time.
list(APPEND KESTREL_AOT_FLAGS "SHELL:-mllvm -instcombine-max-iterations=1")
# Signed sums wrap: with signed overflow undefined, the compiler turns the budget's count-down and
# test ("budget -= n; if (budget < 0)") into a test of the budget before the sum against n, so every
# loop holds the budget before and after in two host registers, with a copy between them each turn.
# Generated code needs no signed overflow to be undefined; nothing else changes.
list(APPEND KESTREL_AOT_FLAGS -fwrapv)
# In the sanitizer build, generated units leave out the pointer-overflow check: on their
# guest-memory address arithmetic it took three quarters of their compile time (the demo's largest
# unit: 60 s with it, 15 s without), and AddressSanitizer still checks every access.
if(KESTREL_SANITIZE STREQUAL "address")
  list(APPEND KESTREL_AOT_FLAGS -fno-sanitize=pointer-overflow)
endif()
# Outside the sanitizer builds, generated units are position-dependent code in a program that is
# not position-independent: a guest access then reaches RAM as [address + g_ram] in one instruction,
# where position-independent code first loads g_ram's address into a register (clang puts it back
# before nearly every access in a large unit).
if(KESTREL_SANITIZE STREQUAL "")
  set(KESTREL_AOT_FIXED ON)
endif()

function(kestrel_aot_units lib)
  cmake_parse_arguments(A "" "${KESTREL_AOT_ONE}" "${KESTREL_AOT_MANY}" ${ARGN})
  if(NOT A_ELF)
    message(FATAL_ERROR "kestrel_aot_units(${lib}): no ELF")
  endif()
  if(NOT A_SHIFT)
    set(A_SHIFT 14)
  endif()
  if(NOT A_SHARDS)
    _kestrel_aot_shards(${A_ELF} ${A_SHIFT} A_SHARDS)
  endif()
  set(dir ${CMAKE_BINARY_DIR}/aot/${lib})
  set(shards "")
  math(EXPR last "${A_SHARDS} - 1")
  foreach(s RANGE ${last})
    list(APPEND shards ${dir}/shard_${s}.cpp)
  endforeach()
  set(inputs "")
  set(input_files "")
  if(A_ENTRIES)
    list(APPEND inputs --entries ${A_ENTRIES})
    list(APPEND input_files ${A_ENTRIES})
  endif()
  foreach(file ${A_MODULES})
    list(APPEND inputs --module ${file})
    list(APPEND input_files ${file})
  endforeach()
  foreach(file ${A_WINDOWS})
    list(APPEND inputs --window ${file})
    list(APPEND input_files ${file})
  endforeach()
  foreach(address ${A_PROBES})
    list(APPEND inputs --probe ${address})
  endforeach()
  # The stamp is the command's one real output; the sources it leaves untouched when their text
  # is the same are by-products, so that their users are rebuilt only when they change.
  add_custom_command(OUTPUT ${dir}/.stamp
    BYPRODUCTS ${dir}/units.hpp ${dir}/table.cpp ${shards}
    COMMAND kestrel-aot build --elf ${A_ELF} --out ${dir} --shift ${A_SHIFT} --shards ${A_SHARDS} ${inputs}
    COMMAND ${CMAKE_COMMAND} -E touch ${dir}/.stamp
    DEPENDS kestrel-aot ${A_ELF} ${input_files} ${A_DEPENDS}
    COMMENT "Translating ${A_ELF}"
    VERBATIM)
  add_custom_target(${lib}_source DEPENDS ${dir}/.stamp)
  add_library(${lib} STATIC ${dir}/table.cpp ${shards})
  add_dependencies(${lib} ${lib}_source)
  target_include_directories(${lib} PRIVATE ${dir})
  target_link_libraries(${lib} PUBLIC ps2_headers)
  target_compile_options(${lib} PRIVATE ${KESTREL_AOT_FLAGS})
  if(KESTREL_AOT_FIXED)
    set_target_properties(${lib} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${lib} PRIVATE -fno-pie)
  endif()
  # The runtime's headers that every unit includes are parsed once per library, not once per shard:
  # they were about a third of a unit's compile.
  target_precompile_headers(${lib} PRIVATE ${PROJECT_SOURCE_DIR}/ps2/generated.hpp)
endfunction()

function(kestrel_aot_link target)
  cmake_parse_arguments(A "" "${KESTREL_AOT_ONE};VU_TABLE;VU_LIB" "${KESTREL_AOT_MANY}" ${ARGN})
  _kestrel_aot_pass(pass)
  kestrel_aot_units(${target}_units ${pass})
  target_link_libraries(${target} PRIVATE ${target}_units ps2_runtime)
  if(KESTREL_AOT_FIXED)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
  # The compiled vector-unit programs: the generated table, or the empty default.
  if(A_VU_TABLE)
    target_sources(${target} PRIVATE ${A_VU_TABLE})
  elseif(A_VU_LIB)
    target_link_libraries(${target} PRIVATE ${A_VU_LIB})
  else()
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/runtime/default/vu_programs.cpp)
  endif()
endfunction()

function(kestrel_aot_program name)
  cmake_parse_arguments(A "" "${KESTREL_AOT_ONE};VU_TABLE;VU_LIB" "${KESTREL_AOT_MANY};SOURCES;LIBS" ${ARGN})
  if(NOT A_SOURCES)
    message(FATAL_ERROR "kestrel_aot_program(${name}): no SOURCES")
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  _kestrel_aot_pass(pass)
  if(A_VU_TABLE)
    list(APPEND pass VU_TABLE ${A_VU_TABLE})
  endif()
  if(A_VU_LIB)
    list(APPEND pass VU_LIB ${A_VU_LIB})
  endif()
  kestrel_aot_link(${name} ${pass})
endfunction()

# Compiled vector-unit microprograms:
#
#   kestrel_vu_programs(LIB [IMAGES file,entry...] [RECORDED folder...] [PER_FILE n] [SHARDS n]
#                       [EXTRA_ENTRIES] [FLAGS flag...] [DEPENDS target-or-file...] [EDIT command...])
#       runs `kestrel-aot vu` at build time over micro-memory images (IMAGES: one image and its
#       hexadecimal entry each; RECORDED: folders of images the runner recorded, "KEY_ENTRY.bin")
#       and compiles its folder (${CMAKE_BINARY_DIR}/vu/LIB) into the object library LIB, whose
#       table file defines register_generated_vu(). Link it with kestrel_aot_link(... VU_LIB LIB)
#       in place of the empty default, or alone into any target. EDIT is a command run on the
#       written folder (given as its last argument) before the compile.
#
# How many source files the tool writes is known only when it has run, so LIB is built from SHARDS
# fixed files (2 unless given), written here, that include the numbered sources that exist between
# them (source k in shard k % SHARDS, up to 1024 sources). The tool rewrites every file at each run;
# it runs again only when an image or the tool changes.
function(kestrel_vu_programs lib)
  cmake_parse_arguments(A "EXTRA_ENTRIES" "PER_FILE;SHARDS" "IMAGES;RECORDED;FLAGS;DEPENDS;EDIT" ${ARGN})
  if(NOT A_SHARDS)
    set(A_SHARDS 2)
  endif()
  if(NOT A_PER_FILE)
    set(A_PER_FILE 8)
  endif()
  set(dir ${CMAKE_BINARY_DIR}/vu/${lib})
  set(args --out ${dir} --per-file ${A_PER_FILE})
  set(files "")
  if(A_EXTRA_ENTRIES)
    list(APPEND args --extra-entries)
  endif()
  foreach(image ${A_IMAGES})
    list(APPEND args --image ${image})
    string(REGEX REPLACE ",[^,]*$" "" file "${image}")
    list(APPEND files ${file})
  endforeach()
  foreach(folder ${A_RECORDED})
    list(APPEND args --recorded ${folder})
  endforeach()
  set(edit "")
  if(A_EDIT)
    set(edit COMMAND ${A_EDIT} ${dir})
  endif()
  set(shards "")
  math(EXPR last "${A_SHARDS} - 1")
  foreach(s RANGE ${last})
    set(text "// A share of the compiled vector programs: the numbered sources k with k % ${A_SHARDS} == ${s}.\n")
    foreach(k RANGE ${s} 1023 ${A_SHARDS})
      string(LENGTH "${k}" digits)
      set(name "${k}")
      if(digits LESS 3)
        math(EXPR zeros "3 - ${digits}")
        string(REPEAT "0" ${zeros} pad)
        set(name "${pad}${k}")
      endif()
      string(APPEND text "#if __has_include(\"vu1_${name}.cpp\")\n#include \"vu1_${name}.cpp\"\n#endif\n")
    endforeach()
    set(shard ${CMAKE_BINARY_DIR}/vu/${lib}_shards/shard_${s}.cpp)
    file(CONFIGURE OUTPUT ${shard} CONTENT "${text}")
    list(APPEND shards ${shard})
  endforeach()
  add_custom_command(OUTPUT ${dir}/.stamp
    BYPRODUCTS ${dir}/vu1_table.cpp
    COMMAND kestrel-aot vu ${args}
    ${edit}
    COMMAND ${CMAKE_COMMAND} -E touch ${dir}/.stamp
    DEPENDS kestrel-aot ${files} ${A_DEPENDS}
    COMMENT "Translating the vector programs of ${lib}"
    VERBATIM)
  add_custom_target(${lib}_source DEPENDS ${dir}/.stamp)
  add_library(${lib} OBJECT ${dir}/vu1_table.cpp ${shards})
  add_dependencies(${lib} ${lib}_source)
  target_include_directories(${lib} PRIVATE ${dir})
  target_link_libraries(${lib} PUBLIC ps2_headers)
  target_compile_options(${lib} PRIVATE -ffp-contract=off -w ${A_FLAGS})
endfunction()
