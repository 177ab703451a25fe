# cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=ns::kName -P embed_text.cmake: a C++ source that holds
# the text of INPUT as the zero-terminated character array NAME (namespace-qualified).
file(READ ${INPUT} text)
string(REGEX MATCH "^(.*)::([^:]+)$" _ ${NAME})
set(ns ${CMAKE_MATCH_1})
set(var ${CMAKE_MATCH_2})
file(WRITE ${OUTPUT}.tmp "// Made at build time from ${INPUT}.\nnamespace ${ns} {\nextern const char ${var}[];\nconst char ${var}[] = R\"kestrel_text(${text})kestrel_text\";\n}\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
