# The launcher: its tests, the fixture installation and the fuzz targets.
add_library(launcher_fixture_lib STATIC launcher/fixture.cpp)
target_include_directories(launcher_fixture_lib PUBLIC ${CMAKE_SOURCE_DIR}/tests)

# launcher_fixture DIR writes the installation for trying Corvid by hand.
add_executable(launcher_fixture launcher/launcher_fixture.cpp)
set_target_properties(launcher_fixture PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(launcher_fixture PRIVATE launcher_fixture_lib)

kestrel_test(launcher_test SOURCES launcher/games_test.cpp launcher/ini_test.cpp launcher/prepare_test.cpp
                                   launcher/run_test.cpp launcher/check_test.cpp
             LIBS corvid launcher_fixture_lib)
add_dependencies(launcher_test Corvid)  # the check tests run the program itself

# The fuzz targets: the readers compiled with libFuzzer's coverage, each run for a fixed time by
# ctest from its seed folder.
get_target_property(corvid_sources corvid SOURCES)
foreach(fuzz games:LauncherGames ini:LauncherIni prepare:LauncherPrepare)
  string(REPLACE ":" ";" fuzz ${fuzz})
  list(GET fuzz 0 name)
  list(GET fuzz 1 suite)
  kestrel_fuzz_test(${suite}.Fuzz TARGET launcher_${name}_fuzz
                    SOURCES launcher/${name}_fuzz.cpp ${corvid_sources}
                    INCLUDES ${CMAKE_SOURCE_DIR}/launcher/src LIBS fmt::fmt
                    SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/launcher/seeds/${name} SECONDS 10)
endforeach()
