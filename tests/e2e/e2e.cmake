# Translated guest code run end to end: guest programs built with the guest toolchain, translated
# by kestrel-aot, linked into a test with the runtime and called through the dispatcher.
#
#   kestrel_e2e_test(NAME GUEST src... SOURCES test.cpp... [SHIFT bits] [SHARDS count] [LIBS lib...])
#
# builds the guest program NAME_guest from the GUEST sources (relative to tests/), translates it
# with units of 1 << SHIFT bytes (8 unless given: fixtures are small, and small units keep the
# generated files small and put unit boundaries where a fixture can reach them) and declares the
# test program NAME; KESTREL_E2E_ELF names the guest ELF for e2e::load_program().
add_library(kestrel_e2e STATIC e2e/harness.cpp)
target_include_directories(kestrel_e2e PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kestrel_e2e PUBLIC ps2_runtime recomp)

function(kestrel_e2e_test name)
  cmake_parse_arguments(E "" "SHIFT;SHARDS" "GUEST;SOURCES;LIBS" ${ARGN})
  if(NOT E_SHIFT)
    set(E_SHIFT 8)
  endif()
  if(NOT E_SHARDS)
    set(E_SHARDS 2)
  endif()
  kestrel_guest_program(${name}_guest SOURCES ${E_GUEST})
  set(elf ${KESTREL_GUEST_DIR}/${name}_guest.elf)
  kestrel_test(${name} SOURCES ${E_SOURCES} LIBS kestrel_e2e ${E_LIBS})
  kestrel_aot_link(${name} ELF ${elf} DEPENDS ${name}_guest SHIFT ${E_SHIFT} SHARDS ${E_SHARDS})
  target_compile_definitions(${name} PRIVATE KESTREL_E2E_ELF="${elf}")
endfunction()

kestrel_e2e_test(e2e_control_test GUEST e2e/guest/control.S SOURCES e2e/control_test.cpp)
kestrel_e2e_test(e2e_integer_test GUEST e2e/guest/integer.S SOURCES e2e/integer_test.cpp SHIFT 10)
