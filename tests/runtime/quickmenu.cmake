# The quick menu's model and drawing with its golden pictures (tests/runtime/golden), and the
# quickmenu_snapshot tool that makes them.
add_library(quickmenu_pages STATIC ${CMAKE_CURRENT_LIST_DIR}/quickmenu_pages.cpp)
target_include_directories(quickmenu_pages PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(quickmenu_pages PUBLIC ps2_runtime PNG::PNG)
add_executable(quickmenu_snapshot ${CMAKE_CURRENT_LIST_DIR}/quickmenu_snapshot.cpp)
set_target_properties(quickmenu_snapshot PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(quickmenu_snapshot PRIVATE quickmenu_pages)
kestrel_test(quickmenu_test SOURCES runtime/quickmenu_test.cpp LIBS quickmenu_pages)
