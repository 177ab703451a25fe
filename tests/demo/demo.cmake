# The bundled demo program runs translated through the runner and reports success (the bare ELF:
# without its disc, the module check is skipped).
add_test(NAME DemoRun
  COMMAND ${CMAKE_COMMAND} -DRUNNER=$<TARGET_FILE:kestrel> -DELF=${KESTREL_DEMO_ELF}
          -P ${CMAKE_CURRENT_LIST_DIR}/scripts/run_demo.cmake)
set_tests_properties(DemoRun PROPERTIES TIMEOUT 60)
# The demo's picture goes through path 3 and reaches the GS model.
add_test(NAME DemoRun.DrawsThroughPath3
  COMMAND ${CMAKE_COMMAND} -DRUNNER=$<TARGET_FILE:kestrel> -DELF=${KESTREL_DEMO_ELF} -DPATH3=1
          -P ${CMAKE_CURRENT_LIST_DIR}/scripts/run_demo.cmake)
set_tests_properties(DemoRun.DrawsThroughPath3 PROPERTIES TIMEOUT 60)
# The demo booted from its disc reports every check on the IOP console, and loads its IOP module.
add_test(NAME DemoTty
  COMMAND ${CMAKE_COMMAND} -DRUNNER=$<TARGET_FILE:kestrel> -DDISC=${KESTREL_DEMO_ISO}
          -DHEADER=${CMAKE_SOURCE_DIR}/demo/demo.h -DCARD=${CMAKE_BINARY_DIR}/tests/demo_tty_card.ps2 -P ${CMAKE_CURRENT_LIST_DIR}/scripts/demo_tty.cmake)
set_tests_properties(DemoTty PROPERTIES TIMEOUT 60)
# The demo's picture against its golden picture, and the GS dumps and trace, from the real runner.
# Pictures are read and written with libpng: test_pictures is shared with ppm_to_png, the tool that
# scripts/golden uses to make the golden picture.
find_package(PNG REQUIRED)
add_library(test_pictures STATIC ${CMAKE_CURRENT_LIST_DIR}/pictures.cpp)
target_link_libraries(test_pictures PUBLIC PNG::PNG)
add_executable(ppm_to_png ${CMAKE_CURRENT_LIST_DIR}/ppm_to_png.cpp)
set_target_properties(ppm_to_png PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(ppm_to_png PRIVATE test_pictures)
kestrel_test(demo_picture_test SOURCES demo/demo_picture_test.cpp LIBS test_pictures raster_scenes)
add_dependencies(demo_picture_test kestrel)
# The demo's MPEG part: the IPU decodes its clip, the demo reports it, the IPU's lines show it.
kestrel_test(demo_mpeg_test SOURCES demo/demo_mpeg_test.cpp)
add_dependencies(demo_mpeg_test kestrel)
# The demo's pad and memory-card part from its disc: the save kept across runs, a refused card file
# left alone, the crash sibling, and the flat sprite recoloured while Cross is held.
kestrel_test(demo_pad_card_test SOURCES demo/demo_pad_card_test.cpp LIBS test_pictures)
add_dependencies(demo_pad_card_test kestrel demo_disc)
# The demo's tone on the sound chip: the WAV dump of a run without a sound device, and a window run
# whose sound pipe plays into SDL's disk driver.
kestrel_test(demo_tone_test SOURCES demo/demo_tone_test.cpp)
add_dependencies(demo_tone_test kestrel demo_disc)
