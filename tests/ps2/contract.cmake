kestrel_test(contract_test SOURCES ps2/contract_test.cpp ps2/hand_unit.cpp LIBS ps2_runtime)

# Every runtime header that generated code includes must compile on its own.
file(GLOB KESTREL_PS2_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ps2/*.hpp)
set(KESTREL_HEADER_CHECKS "")
foreach(header ${KESTREL_PS2_HEADERS})
  get_filename_component(stem ${header} NAME_WE)
  set(check ${CMAKE_BINARY_DIR}/header_checks/${stem}.cpp)
  file(CONFIGURE OUTPUT ${check} CONTENT "#include \"ps2/${stem}.hpp\"\n")
  list(APPEND KESTREL_HEADER_CHECKS ${check})
endforeach()
add_library(ps2_header_checks OBJECT ${KESTREL_HEADER_CHECKS})
target_link_libraries(ps2_header_checks PRIVATE ps2_headers)
