# A live library generated from a captured window with a non-zero stamp, built as a shared object
# that is not linked against the runner, and loaded by the test.
add_executable(live_window_gen runtime/live_window_gen.cpp)
target_link_libraries(live_window_gen PRIVATE recomp)
set_target_properties(live_window_gen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

find_program(KESTREL_GUEST_OBJCOPY mipsel-linux-gnu-objcopy REQUIRED)
set(live_src ${CMAKE_CURRENT_SOURCE_DIR}/runtime/live_window)
set(live_dir ${CMAKE_BINARY_DIR}/tests/live_window)
set(live_window ${live_dir}/window.bin)
set(live_stamp 5EED0000C0DE0013)
add_custom_command(
  OUTPUT ${live_window}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${live_dir}
  COMMAND ${KESTREL_GUEST_CC} ${KESTREL_GUEST_FLAGS} -c ${live_src}/window.S -o ${live_dir}/window.o
  COMMAND ${KESTREL_GUEST_CC} ${KESTREL_GUEST_FLAGS} -static -no-pie -Wl,--build-id=none -T ${live_src}/window.ld
          -o ${live_dir}/window.elf ${live_dir}/window.o
  COMMAND ${KESTREL_GUEST_OBJCOPY} -O binary -j .window ${live_dir}/window.elf ${live_window}
  DEPENDS ${live_src}/window.S ${live_src}/window.ld
  COMMENT "Guest window for the live library"
  VERBATIM)
add_custom_command(
  OUTPUT ${live_dir}/src/table.cpp ${live_dir}/src/units.cpp
  COMMAND live_window_gen ${live_window} 00A00000 ${live_stamp} ${live_dir}/src
  DEPENDS live_window_gen ${live_window}
  COMMENT "Generating the live library of the window"
  VERBATIM)
add_library(ee_live_window SHARED ${live_dir}/src/table.cpp ${live_dir}/src/units.cpp)
target_link_libraries(ee_live_window PRIVATE ps2_headers)
target_include_directories(ee_live_window PRIVATE ${live_dir}/src)
target_compile_options(ee_live_window PRIVATE ${KESTREL_AOT_FLAGS})
set_target_properties(ee_live_window PROPERTIES CXX_VISIBILITY_PRESET hidden PREFIX ""
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
if(KESTREL_SANITIZE STREQUAL "")
  # Everything the library calls must come through the host table, never from the runner.
  target_link_options(ee_live_window PRIVATE -Wl,--no-undefined)
endif()

kestrel_test(live_library_test SOURCES runtime/live_library_test.cpp LIBS ps2_runtime)
add_dependencies(live_library_test ee_live_window)
target_compile_definitions(live_library_test PRIVATE KESTREL_LIVE_WINDOW="$<TARGET_FILE:ee_live_window>"
                                                     KESTREL_LIVE_IMAGE="${live_window}" KESTREL_LIVE_STAMP=0x${live_stamp}ull)

# Libraries that answer like live libraries without code, for the live translator's loading:
# name, stamp (0: from KESTREL_FAKE_STAMP), module count, soft export.
set(KESTREL_FAKE_LIBRARIES)
foreach(spec "ok;0;2;1" "nosoft;0;1;0" "nomodules;0;0;1" "wrongstamp;0BAD;1;1")
  list(GET spec 0 name)
  list(GET spec 1 stamp)
  list(GET spec 2 modules)
  list(GET spec 3 soft)
  add_library(ee_live_fake_${name} SHARED runtime/live_fake/fake_library.cpp)
  target_link_libraries(ee_live_fake_${name} PRIVATE ps2_headers)
  target_compile_definitions(ee_live_fake_${name} PRIVATE FAKE_STAMP=0x${stamp}ull FAKE_MODULES=${modules}
                                                          FAKE_SOFT=${soft} FAKE_BASE=0x01E00000u)
  set_target_properties(ee_live_fake_${name} PROPERTIES CXX_VISIBILITY_PRESET hidden PREFIX ""
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(live_library_test ee_live_fake_${name})
endforeach()
target_sources(live_library_test PRIVATE runtime/ee_live_test.cpp runtime/ee_live_build_test.cpp runtime/code_windows_test.cpp
                                         runtime/ee_live_overlays_test.cpp runtime/ee_live_pointers_test.cpp)
target_compile_definitions(live_library_test PRIVATE KESTREL_FAKE_DIR="${CMAKE_BINARY_DIR}/tests" KESTREL_CXX="${CMAKE_CXX_COMPILER}")
