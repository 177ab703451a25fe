# An EE program that prints through the IOP's FILEIO server (the guest print library of
# cmake/guest), translated into a runner of its own, kestrel-hello, built as kestrel is for the demo.
kestrel_guest_program(ee_hello SOURCES ee_print/ee_hello.c)
kestrel_aot_program(kestrel-hello ELF ${KESTREL_GUEST_DIR}/ee_hello.elf DEPENDS ee_hello
                    SOURCES ${CMAKE_SOURCE_DIR}/runtime/src/main.cpp SHARDS 2)
# It draws with the runner's default renderer, the GPU's. Under AddressSanitizer it runs a few times:
# a one-thread run that left the WebGPU library's and the Vulkan driver's threads running at its end
# crashed the leak check at exit, or the process's end itself, now and then.
set(hello_runs 1)
set(hello_on_gpu OFF)
if(KESTREL_SANITIZE STREQUAL "address")
  set(hello_runs 3)
  set(hello_on_gpu ON)
endif()
add_test(NAME EePrintRun
  COMMAND ${CMAKE_COMMAND} -DRUNNER=$<TARGET_FILE:kestrel-hello> -DELF=${KESTREL_GUEST_DIR}/ee_hello.elf
          -DRUNS=${hello_runs} -DON_GPU=${hello_on_gpu} -P ${CMAKE_CURRENT_LIST_DIR}/scripts/run_hello.cmake)
set_tests_properties(EePrintRun PROPERTIES TIMEOUT 180 ENVIRONMENT_MODIFICATION "PS2_GS=unset:")
