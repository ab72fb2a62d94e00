# Writes builtin_roots.cpp: the PEM file ROOTS as the program's pinned roots.
# cmake -DROOTS=<pem> -DOUT=<cpp> -P embed_roots.cmake
file(READ "${ROOTS}" pem HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${pem}")
file(WRITE "${OUT}.tmp" "// Generated from ${ROOTS}; do not edit.
#include \"platform/codesign/cms_signature.h\"

namespace morva::platform::codesign {
namespace {
const char kRoots[] = {${bytes} 0};
}  // namespace

const PinnedRoots& builtInRoots() {
    static const PinnedRoots roots{std::string(kRoots, sizeof(kRoots) - 1)};
    return roots;
}

}  // namespace morva::platform::codesign
")
file(RENAME "${OUT}.tmp" "${OUT}")
