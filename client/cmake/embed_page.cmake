# Build step: assembles the browser page from its sources and writes them,
# with the icon, into one C++ file as byte arrays.
#   cmake -DASSETS=<dir> -DOUT=<file.cpp> -P embed_page.cmake
# page.html holds the lines @PAGE_STYLE@ and @PAGE_SCRIPT@, which are
# replaced by page.css and page.js.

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
file(READ "${ASSETS}/page.js" script)
file(READ "${ASSETS}/favicon.svg" icon)

string(FIND "${page}" "@PAGE_STYLE@" at_style)
string(FIND "${page}" "@PAGE_SCRIPT@" at_script)
if(at_style EQUAL -1 OR at_script EQUAL -1)
  message(FATAL_ERROR "page.html lacks @PAGE_STYLE@ or @PAGE_SCRIPT@")
endif()
string(REPLACE "@PAGE_STYLE@" "${style}" page "${page}")
string(REPLACE "@PAGE_SCRIPT@" "${script}" page "${page}")

bytes_as_cxx_literal("${page}" page_bytes)
bytes_as_cxx_literal("${icon}" icon_bytes)
string(LENGTH "${page}" page_len)
string(LENGTH "${icon}" icon_len)

set(content "// Generated from client/src/gui/page_assets by embed_page.cmake; do not edit.
#include \"gui/page.hpp\"

namespace wendlar::gui {
namespace {
constexpr char kPageBytes[] =
${page_bytes};
constexpr char kIconBytes[] =
${icon_bytes};
}  // namespace

extern const std::string_view EMBEDDED_PAGE;
extern const std::string_view FAVICON_SVG;
constexpr std::string_view EMBEDDED_PAGE{kPageBytes, ${page_len}};
constexpr std::string_view FAVICON_SVG{kIconBytes, ${icon_len}};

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
