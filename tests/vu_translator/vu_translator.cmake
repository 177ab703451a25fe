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
          vu_translator/compile_test.cpp vu_translator/rows.cpp
  LIBS vu_translator)
add_dependencies(vu_translator_test vu_trans_rows)
target_compile_definitions(vu_translator_test PRIVATE KESTREL_CXX="${CMAKE_CXX_COMPILER}"
                                                      KESTREL_VU_ROWS_FILE="${KESTREL_VU_ROWS_FILE}")
