# Writes the home page's files (templates/ and static/ under ROOT) into one
# C++ source, OUT, so that the binary serves them wherever it is started.
# Run as `cmake -DROOT=<source dir> -DOUT=<file> -P embed_assets.cmake`.
file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/templates/*" "${ROOT}/static/*")
list(SORT files)

set(arrays "")
set(entries "")
set(n 0)
foreach(rel IN LISTS files)
  file(READ "${ROOT}/${rel}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  # One byte per element: an array needs no escaping and may hold any byte.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  file(SHA256 "${ROOT}/${rel}" digest)
  string(SUBSTRING "${digest}" 0 16 etag)
  string(APPEND arrays "const unsigned char kAsset${n}[] = {\n${bytes}0};\n")
  string(APPEND entries "    {\"${rel}\", {reinterpret_cast<const char*>(kAsset${n}), ${size}}, \"\\\"${etag}\\\"\"},\n")
  math(EXPR n "${n} + 1")
endforeach()

set(text "// Generated from templates/ and static/ by cmake/embed_assets.cmake.
#include <span>

#include \"pylon/host/assets.hpp\"

namespace pylon {
namespace {

${arrays}
const Asset kAssets[] = {
${entries}};

}  // namespace

std::span<const Asset> BuiltInAssets() { return kAssets; }

}  // namespace pylon
")

# Rewritten only when it changes, so that an unchanged page rebuilds nothing.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
