# The VU program translator: lower and upper instruction texts against exact tables, the stall
# planner it builds on, and every table text compiled as a live build compiles it.
add_executable(vu_trans_wrap_rows vu_translator/wrap_rows.cpp vu_translator/rows.cpp)
target_include_directories(vu_trans_wrap_rows PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(vu_trans_wrap_rows PRIVATE vu_translator)
set_target_properties(vu_trans_wrap_rows PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

set(KESTREL_VU_ROWS_FILE ${CMAKE_BINARY_DIR}/tests/vu_trans_rows.cpp)
add_custom_command(OUTPUT ${KESTREL_VU_ROWS_FILE}
                   COMMAND vu_trans_wrap_rows ${KESTREL_VU_ROWS_FILE}
                   DEPENDS vu_trans_wrap_rows
                   COMMENT "Wrapping the VU translator's table texts into functions")
add_custom_target(vu_trans_rows DEPENDS ${KESTREL_VU_ROWS_FILE})

kestrel_test(vu_translator_test
  SOURCES vu_translator/lower_test.cpp vu_translator/upper_test.cpp vu_translator/plan_test.cpp
          vu_translator/compile_test.cpp vu_translator/rows.cpp vu_translator/generator_test.cpp
          vu_translator/files_test.cpp
  LIBS vu_translator)
add_dependencies(vu_translator_test vu_trans_rows)
target_compile_definitions(vu_translator_test PRIVATE KESTREL_CXX="${CMAKE_CXX_COMPILER}"
                                                      KESTREL_VU_ROWS_FILE="${KESTREL_VU_ROWS_FILE}")

# The differential corpus: vu_corpus writes its programs as recorded images, kestrel-aot vu
# translates them (the build step of kestrel_vu_programs), vu_corpus edit makes each function note
# its clock at every exit, and the functions are compiled into vu_diff_test, which runs them
# against the interpreters over the real registry, dispatcher and XGKICK with a recording GIF.
add_executable(vu_corpus vu_translator/corpus_main.cpp vu_translator/corpus.cpp vu_translator/rows.cpp)
target_include_directories(vu_corpus PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(vu_corpus PRIVATE vu_translator)
set_target_properties(vu_corpus PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
set(KESTREL_VU_CORPUS ${CMAKE_BINARY_DIR}/tests/vu_corpus_images)
add_custom_command(OUTPUT ${KESTREL_VU_CORPUS}/.stamp
                   COMMAND vu_corpus images ${KESTREL_VU_CORPUS}
                   COMMAND ${CMAKE_COMMAND} -E touch ${KESTREL_VU_CORPUS}/.stamp
                   DEPENDS vu_corpus
                   COMMENT "Writing the VU differential corpus")
# Optimised as the live build compiles them; the sanitizer build checks the same programs
# unoptimised, which halves their compile time there.
if(KESTREL_SANITIZE)
  set(corpus_opt -O0)
else()
  set(corpus_opt -O1)
endif()
kestrel_vu_programs(vu_diff_corpus RECORDED ${KESTREL_VU_CORPUS}/vu0 ${KESTREL_VU_CORPUS}/vu1 PER_FILE 12 SHARDS 8 FLAGS ${corpus_opt} -g0
                    DEPENDS ${KESTREL_VU_CORPUS}/.stamp vu_corpus EDIT vu_corpus edit)

kestrel_test(vu_diff_test
  SOURCES vu_translator/diff_test.cpp vu_translator/corpus.cpp vu_translator/rows.cpp
          runtime/vu_interp_fixture.cpp runtime/vu_doubles.cpp runtime/ring_doubles.cpp runtime/vif_doubles.cpp
          ../runtime/src/vu_micro.cpp ../runtime/src/vu_micro_registry.cpp ../runtime/src/vu_micro_run.cpp ../runtime/src/vu_micro_timing.cpp
          ../runtime/src/vu_micro_interp.cpp
          ../runtime/src/vif.cpp ../runtime/src/vif_unpack.cpp ../runtime/src/queue.cpp ../runtime/src/vu_thread.cpp
          ../runtime/src/cop_control.cpp ../runtime/src/state.cpp
  LIBS vu_diff_corpus vu_translator ps2_os fmt::fmt)
target_include_directories(vu_diff_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/runtime)

# kestrel-aot vu as a user runs it.
kestrel_test(vu_aot_test SOURCES vu_translator/aot_test.cpp LIBS vu_translator)
add_dependencies(vu_aot_test kestrel-aot)
target_compile_definitions(vu_aot_test PRIVATE KESTREL_CXX="${CMAKE_CXX_COMPILER}")
