# Turns the PEM bundle INPUT into OUTPUT, a C++ file defining tavrin::common::kCaBundle.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\n\nnamespace tavrin::common {\nextern const unsigned char kCaBundle[];\nextern const std::size_t kCaBundleSize;\nconst unsigned char kCaBundle[] = {\n${bytes}0x00};\nconst std::size_t kCaBundleSize = ${size};\n} // namespace tavrin::common\n")
