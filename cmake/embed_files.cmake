# Writes a C++ source that holds files as byte arrays, for what a program
# serves from memory (the inspector's page). Run in script mode:
#   cmake -DOUT=file.cpp -DDIR=folder -DNAMES="a.html;b.js" -P embed_files.cmake
set(arrays "")
set(table "")
foreach(name IN LISTS NAMES)
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Short lines for compilers and editors alike.
  string(REGEX REPLACE "(('\\\\x..',){24})" "\\1\n" bytes "${bytes}")
  string(MAKE_C_IDENTIFIER "${name}" ident)
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.svg$")
    set(type "image/svg+xml")
  else()
    set(type "application/octet-stream")
  endif()
  string(APPEND arrays "const char k_${ident}[] = {\n${bytes}'\\0'};\n")
  string(APPEND table "    {\"${name}\", \"${type}\", std::string_view(k_${ident}, ${size})},\n")
endforeach()

set(text "// Made by cmake/embed_files.cmake from ${DIR}; edit those files instead.
#include \"monitor/inspect_page.hpp\"

namespace velmora {
namespace {

${arrays}
const inspectPageFile kFiles[] = {
${table}};

}  // namespace

const inspectPageFile* findInspectPageFile(std::string_view name) {
  for (const auto& f : kFiles) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace velmora
")
file(WRITE "${OUT}" "${text}")
