# Compiles files into the program as byte arrays. Run as a script at build time:
#   cmake -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DFUNCTION=<name> -DINCLUDE=<header>
#         -DFILES=<name=path|name=path|...> -P embed_files.cmake
# The generated file defines `std::span<const PageFile> FUNCTION()` in NAMESPACE over the files,
# each kept as its name and its exact bytes.
if(NOT OUTPUT OR NOT FILES OR NOT FUNCTION)
  message(FATAL_ERROR "embed_files: OUTPUT, FUNCTION and FILES are required")
endif()

string(REPLACE "|" ";" FILES "${FILES}")
set(body "// Generated at build time; do not edit.\n#include \"${INCLUDE}\"\n\nnamespace ${NAMESPACE} {\n\nnamespace {\n\n")
set(table "")
set(index 0)
foreach(pair IN LISTS FILES)
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${pair}" ${from} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Line breaks every 32 bytes keep the generated file readable by compilers and editors.
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" bytes "${bytes}")
  string(APPEND body "const char file_${index}[] = {${bytes}'\\0'};\n")
  string(APPEND table "    {\"${name}\", std::string_view(file_${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "\nconst PageFile FILES[] = {\n${table}};\n\n}  // namespace\n\n")
string(APPEND body "std::span<const PageFile> ${FUNCTION}() { return FILES; }\n\n}  // namespace ${NAMESPACE}\n")

# Only touch the output when it changes, so an unchanged page does not relink the program.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${body}")
