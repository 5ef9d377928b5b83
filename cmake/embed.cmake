# Turns a file into a C++ byte array so the page (and the window icon) is part of the executable.
# -DSYMBOL names the std::string_view in zarn::shell; it defaults to the launcher page's.
if(NOT DEFINED SYMBOL)
  set(SYMBOL embedded_index_html)
endif()
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\n#include <string_view>\nnamespace zarn::shell {\nstatic const unsigned char ${SYMBOL}_bytes[] = {\n${bytes}0x00};\nextern const std::string_view ${SYMBOL}{reinterpret_cast<const char*>(${SYMBOL}_bytes), ${size}};\n}\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
