# Writes OUT: a C++ file defining NAMESPACE::FUNCTION(key), which returns the
# bytes of the file of DIR matching PATTERN whose name (without extension
# and without PREFIX) is the key, or empty. KEY is "int" (a switch over
# numbered files: icon112.png is 112) or "name" (a std::string_view key:
# OSTRELLA.png is "OSTRELLA"). HEADER is the header declaring FUNCTION.
file(GLOB files "${DIR}/${PATTERN}")
list(SORT files)
set(body "")
foreach(f ${files})
  get_filename_component(stem ${f} NAME_WE)
  set(key "${stem}")
  if(PREFIX)
    string(REGEX REPLACE "^${PREFIX}" "" key "${stem}")
  endif()
  file(READ ${f} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  if(KEY STREQUAL "int")
    string(APPEND body "    case ${key}: {\n      static constexpr char data[] = {${bytes}};\n      return {data, sizeof data};\n    }\n")
  else()
    string(APPEND body "  if (key == \"${key}\") {\n    static constexpr char data[] = {${bytes}};\n    return {data, sizeof data};\n  }\n")
  endif()
endforeach()
if(KEY STREQUAL "int")
  set(definition "std::string_view ${FUNCTION}(int key) {\n  switch (key) {\n${body}    default: return {};\n  }\n}")
else()
  set(definition "std::string_view ${FUNCTION}(std::string_view key) {\n${body}  return {};\n}")
endif()
# Named from the folder above DIR on, so the text is the same in any checkout.
get_filename_component(folder "${DIR}" NAME)
get_filename_component(parent "${DIR}" DIRECTORY)
get_filename_component(parent "${parent}" NAME)
file(WRITE ${OUT}.tmp "// Generated from ${parent}/${folder}/${PATTERN}; do not edit.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n\n${definition}\n\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
