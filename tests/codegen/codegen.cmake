# The C++ generator: the texts it writes, and kestrel-aot build as a build step runs it.
kestrel_test(codegen_text_test SOURCES codegen/text_test.cpp codegen/loops_test.cpp LIBS recomp)

kestrel_test(codegen_tool_test SOURCES codegen/tool_test.cpp)
add_dependencies(codegen_tool_test kestrel-aot e2e_control_test_guest e2e_integer_test_guest)
target_compile_definitions(codegen_tool_test PRIVATE KESTREL_GUEST_DIR="${KESTREL_GUEST_DIR}"
                                                     KESTREL_CXX="${CMAKE_CXX_COMPILER}")
