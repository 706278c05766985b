# Turns one file into a C++ source that defines a constant byte span.
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<name> -DHEADER=<include> -P embed.cmake
# The source defines `const std::span<const unsigned char> flitz::assets::<SYMBOL>`
# over a static array, so the bytes live in .rodata and are served from there
# without a copy. The build reruns this whenever the input changes.
foreach(var INPUT OUTPUT SYMBOL HEADER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed.cmake: -D${var}=... is missing")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")

if(size EQUAL 0)
  # A zero-length array is ill-formed; keep one byte and an empty span.
  set(bytes "0x00,")
else()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # CMake regular expressions have no {n}; spell out twenty bytes a line.
  string(REPEAT "0x[0-9a-f][0-9a-f]," 20 line)
  string(REGEX REPLACE "(${line})" "\\1\n  " bytes "${bytes}")
endif()

get_filename_component(inputName "${INPUT}" NAME)
set(source "// Generated from ${inputName} by cmake/embed.cmake. Do not edit.
#include \"${HEADER}\"

namespace flitz::assets {
namespace {
constexpr unsigned char kBytes[] = {
  ${bytes}
};
}  // namespace

const std::span<const unsigned char> ${SYMBOL}{kBytes, ${size}};

}  // namespace flitz::assets
")

# Written through a temporary file and a rename, so an interrupted build
# never leaves half a source behind.
file(WRITE "${OUTPUT}.tmp" "${source}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
