# Writes OUT: a C++ file defining ostrella::oe::toolbarIcon() over the PNG
# files icon<ID>.png of DIR, as byte arrays.
file(GLOB icons "${DIR}/icon*.png")
set(body "")
foreach(icon ${icons})
  get_filename_component(name ${icon} NAME_WE)
  string(REGEX REPLACE "^icon" "" id ${name})
  file(READ ${icon} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "    case ${id}: {\n      static constexpr char data[] = {${bytes}};\n      return {data, sizeof data};\n    }\n")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from oe_bridge/icons/*.png; do not edit.\n#include \"oe_bridge/toolbar_icons.h\"\n\nnamespace ostrella::oe {\n\nstd::string_view toolbarIcon(int id) {\n  switch (id) {\n${body}    default: return {};\n  }\n}\n\n}  // namespace ostrella::oe\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
