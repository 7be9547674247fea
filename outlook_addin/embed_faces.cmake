# Writes OUT: a C++ file defining ostrella::outlook::addin::buttonFace()
# over the PNG files <NAME>.png of DIR (the button faces), as byte arrays.
# The same way the bridge embeds its toolbar icons (cmake/EmbedIcons.cmake),
# keyed by the faces' resource names.
file(GLOB faces "${DIR}/*.png")
set(body "")
foreach(face ${faces})
  get_filename_component(name ${face} NAME_WE)
  file(READ ${face} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "  if (name == \"${name}\") {\n    static constexpr char data[] = {${bytes}};\n    return {data, sizeof data};\n  }\n")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from outlook_addin/faces/*.png; do not edit.\n#include \"outlook_addin/button_faces.h\"\n\nnamespace ostrella::outlook::addin {\n\nstd::string_view buttonFace(std::string_view name) {\n${body}  return {};\n}\n\n}  // namespace ostrella::outlook::addin\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
