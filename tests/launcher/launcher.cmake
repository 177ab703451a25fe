# The launcher: its tests, the fixture installation and the fuzz targets.
find_package(PNG REQUIRED)
add_library(launcher_fixture_lib STATIC launcher/fixture.cpp launcher/picture.cpp)
target_include_directories(launcher_fixture_lib PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(launcher_fixture_lib PUBLIC PNG::PNG)
target_compile_definitions(launcher_fixture_lib PRIVATE KESTREL_BINARY_DIR="${CMAKE_BINARY_DIR}")

# launcher_fixture DIR writes the installation for trying Corvid by hand.
add_executable(launcher_fixture launcher/launcher_fixture.cpp)
set_target_properties(launcher_fixture PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(launcher_fixture PRIVATE launcher_fixture_lib)

# launcher_golden FOLDER paints the golden settings pages (run by hand only; see the README).
add_executable(launcher_golden launcher/launcher_golden.cpp)
set_target_properties(launcher_golden PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(launcher_golden PRIVATE launcher_fixture_lib)
add_dependencies(launcher_golden Corvid)

# The window's tests link the key map of the runner for one cross-check of the controls' defaults;
# Corvid itself links nothing of the runner.
kestrel_test(launcher_test SOURCES launcher/games_test.cpp launcher/ini_test.cpp launcher/prepare_test.cpp
                                   launcher/run_test.cpp launcher/check_test.cpp
             LIBS corvid launcher_fixture_lib)
add_dependencies(launcher_test Corvid)  # the check tests run the program itself
kestrel_test(launcher_window_test
             SOURCES launcher/list_test.cpp launcher/settings_test.cpp launcher/controls_test.cpp
                     launcher/pad_test.cpp launcher/chooser_test.cpp launcher/activate_test.cpp
                     launcher/render_test.cpp launcher/controls_edit_test.cpp
                     ${CMAKE_SOURCE_DIR}/runtime/src/keymap.cpp
             LIBS corvid_ui launcher_fixture_lib)
target_include_directories(launcher_window_test PRIVATE ${CMAKE_SOURCE_DIR})  # for runtime/src/keymap.hpp
add_dependencies(launcher_window_test Corvid)  # the render tests run the program itself

# The cover thread and the icon, against an HTTP server inside the test (also in the ThreadSanitizer
# pass).
kestrel_test(launcher_covers_test SOURCES launcher/covers_test.cpp launcher/http_server.cpp
             LIBS corvid_ui launcher_fixture_lib)

# The fuzz targets: the readers compiled with libFuzzer's coverage (once for the three), each run for
# a fixed time by ctest from its seed folder.
get_target_property(corvid_sources corvid SOURCES)
kestrel_fuzz_objects(launcher_fuzz_corvid SOURCES ${corvid_sources} INCLUDES ${CMAKE_SOURCE_DIR}/launcher/src
                     LIBS fmt::fmt)
foreach(fuzz games:LauncherGames ini:LauncherIni prepare:LauncherPrepare)
  string(REPLACE ":" ";" fuzz ${fuzz})
  list(GET fuzz 0 name)
  list(GET fuzz 1 suite)
  kestrel_fuzz_test(${suite}.Fuzz TARGET launcher_${name}_fuzz
                    SOURCES launcher/${name}_fuzz.cpp
                    INCLUDES ${CMAKE_SOURCE_DIR}/launcher/src LIBS launcher_fuzz_corvid fmt::fmt
                    SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/launcher/seeds/${name} SECONDS 10)
endforeach()
