# Writes a header that holds a file's bytes as a std::string_view constant.
#   cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<identifier> -DNAMESPACE=<ns> -P embed.cmake
# Bytes, not a raw string literal: the file may hold any text.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Sixteen bytes a line.
set(lines "")
set(at 0)
while(at LESS hex_length)
  string(SUBSTRING "${hex}" ${at} 32 chunk)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1', " chunk "${chunk}")
  string(STRIP "${chunk}" chunk)
  string(APPEND lines "    ${chunk}\n")
  math(EXPR at "${at} + 32")
endwhile()
get_filename_component(source "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${source} by core/cmake/embed.cmake; edit ${source} instead.\n"
  "#pragma once\n\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n\n"
  "inline constexpr char ${NAME}Bytes[] = {\n${lines}    '\\0'};\n"
  "inline constexpr std::string_view ${NAME}(${NAME}Bytes, ${size});\n\n}  // namespace ${NAMESPACE}\n")
# The header changes only when its text does, so nothing rebuilds for nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
