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
# ctest from the seeds in launcher/seeds. KESTREL_HAVE_LIBFUZZER comes from tests/disc/disc.cmake,
# which is read before this list.
if(KESTREL_HAVE_LIBFUZZER AND KESTREL_SANITIZE MATCHES "^(address)?$")
  get_target_property(corvid_sources corvid SOURCES)
  if(KESTREL_SANITIZE STREQUAL "address")
    set(launcher_fuzz_flags -fsanitize=fuzzer)  # address and undefined come with the build
  else()
    set(launcher_fuzz_flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  endif()
  set(launcher_seeds ${CMAKE_CURRENT_SOURCE_DIR}/launcher/seeds)
  foreach(fuzz games:LauncherGames:games.txt ini:LauncherIni:settings.ini
               prepare:LauncherPrepare:widescreen.txt,${launcher_seeds}/menus43.txt)
    string(REPLACE ":" ";" fuzz ${fuzz})
    list(GET fuzz 0 name)
    list(GET fuzz 1 suite)
    list(GET fuzz 2 seeds)
    add_executable(launcher_${name}_fuzz launcher/${name}_fuzz.cpp ${corvid_sources})
    set_target_properties(launcher_${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_include_directories(launcher_${name}_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/launcher/src)
    target_link_libraries(launcher_${name}_fuzz PRIVATE fmt::fmt)
    target_compile_options(launcher_${name}_fuzz PRIVATE ${launcher_fuzz_flags})
    target_link_options(launcher_${name}_fuzz PRIVATE ${launcher_fuzz_flags})
    # No corpus folder: what a run finds stays in memory, so that runs stay alike. libFuzzer ends with
    # a non-zero status on a crash, a broken invariant (a trap), a leak or a sanitizer report.
    add_test(NAME ${suite}.Fuzz
             COMMAND launcher_${name}_fuzz -max_total_time=10 -seed=1 -max_len=4096 -timeout=10
                     -print_final_stats=1 -artifact_prefix=${CMAKE_BINARY_DIR}/tests/launcher-${name}-fuzz-
                     -seed_inputs=${launcher_seeds}/${seeds})
  endforeach()
endif()
