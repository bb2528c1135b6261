# Build step: assembles the browser page from its sources and writes it, its
# script modules and the icon into one C++ file as byte arrays.
#   cmake -DASSETS=<dir> -DOUT=<file.cpp> -P embed_page.cmake
# page.html holds the line @PAGE_STYLE@, which is replaced by page.css; every
# *.js file beside it is a module the page imports from "/page/<file name>".

# The bytes of `text` as adjacent C++ string literals of \x escapes, 32 bytes
# a line (every byte escaped, so no escape can swallow a following digit).
function(bytes_as_cxx_literal text out_var)
  string(HEX "${text}" hex)
  string(REPEAT "[0-9a-f][0-9a-f]" 32 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  string(REGEX REPLACE "([^\n]+)" "\"\\1\"" hex "${hex}")
  set(${out_var} "${hex}" PARENT_SCOPE)
endfunction()

file(READ "${ASSETS}/page.html" page)
file(READ "${ASSETS}/page.css" style)
file(READ "${ASSETS}/favicon.svg" icon)

string(FIND "${page}" "@PAGE_STYLE@" at_style)
if(at_style EQUAL -1)
  message(FATAL_ERROR "page.html lacks @PAGE_STYLE@")
endif()
string(REPLACE "@PAGE_STYLE@" "${style}" page "${page}")

bytes_as_cxx_literal("${page}" page_bytes)
bytes_as_cxx_literal("${icon}" icon_bytes)
string(LENGTH "${page}" page_len)
string(LENGTH "${icon}" icon_len)

file(GLOB scripts RELATIVE "${ASSETS}" "${ASSETS}/*.js")
list(SORT scripts)
if(NOT scripts)
  message(FATAL_ERROR "no script modules in ${ASSETS}")
endif()
set(script_arrays "")
set(script_table "")
set(index 0)
foreach(name IN LISTS scripts)
  file(READ "${ASSETS}/${name}" script)
  bytes_as_cxx_literal("${script}" script_bytes)
  string(LENGTH "${script}" script_len)
  string(APPEND script_arrays "constexpr char kScript${index}[] =\n${script_bytes};\n")
  string(APPEND script_table "    {\"${name}\", {kScript${index}, ${script_len}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from client/src/gui/page_assets by embed_page.cmake; do not edit.
#include \"gui/page.hpp\"

namespace wendlar::gui {
namespace {
constexpr char kPageBytes[] =
${page_bytes};
constexpr char kIconBytes[] =
${icon_bytes};
${script_arrays}constexpr EmbeddedScript kScripts[] = {
${script_table}};
}  // namespace

extern const std::string_view EMBEDDED_PAGE;
extern const std::string_view FAVICON_SVG;
extern const std::span<const EmbeddedScript> EMBEDDED_SCRIPTS;
constexpr std::string_view EMBEDDED_PAGE{kPageBytes, ${page_len}};
constexpr std::string_view FAVICON_SVG{kIconBytes, ${icon_len}};
constexpr std::span<const EmbeddedScript> EMBEDDED_SCRIPTS{kScripts};

}  // namespace wendlar::gui
")

# Rewritten only when it changes, so an unchanged page compiles nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
