/*
 * Maps 7z coder ids to names and decoder kinds through one static table that both lookups share.
 * find_method scans it for an exact match, and coder_method_name goes through find_method,
 * printing the raw id when no row fits. The table is built on first use and not changed
 * afterwards, so pointers and spans into it stay valid.
 */
#include "engine/sevenz/methods.h"

#include <algorithm>

#include <fmt/format.h>

namespace qv::sevenz {

std::span<const MethodInfo> method_table() {
    using K = CoderKind;
    using A = BranchArch;
    // The first matching row wins, so an id must appear only once. Names may repeat: two different
    // ids show as ARM.
    static const std::vector<MethodInfo> table = {
        {METHOD_COPY, "Copy", K::Copy, A::None, false, Method{MethodKind::Store}},
        {METHOD_LZMA2, "LZMA2", K::Lzma2, A::None, false, Method{MethodKind::Lzma2}},
        {METHOD_LZMA, "LZMA", K::Lzma, A::None, false, Method{MethodKind::Lzma}},
        {METHOD_PPMD, "PPMd", K::Ppmd, A::None, false, Method{MethodKind::Ppmd}},
        {METHOD_BZIP2, "BZip2", K::Bzip2, A::None, false, Method{MethodKind::BZip2}},
        {METHOD_ZSTD, "ZSTD", K::Zstd, A::None, false, Method{MethodKind::Zstd}},
        {METHOD_AES, "AES-256", K::Aes},
        // This system's own filter ids.
        {{0x04, 0x01, 0x0A}, "ARM", K::Branch, A::Arm},
        {{0x04, 0x01, 0x0B}, "ARMT", K::Branch, A::Armt},
        {{0x04, 0x01, 0x0C}, "SPARC", K::Branch, A::Sparc},
        {{0x04, 0x01, 0x0D}, "Delta", K::Delta},
        // The published ids, as other writers use them; 04 01 08 and 04 01 09 are Deflate and
        // Deflate64 there, so this system's x86 and PPC filter ids give way to them.
        {{0x04, 0x01, 0x08}, "Deflate", K::Deflate, A::None, false, Method{MethodKind::Deflate}},
        {{0x04, 0x01, 0x09}, "Deflate64", K::Deflate64, A::None, false, Method{MethodKind::Deflate64}},
        {{0x03, 0x03, 0x01, 0x03}, "BCJ x86", K::BcjX86},
        {{0x03, 0x03, 0x02, 0x05}, "PPC", K::Branch, A::Ppc},
        {{0x03, 0x03, 0x04, 0x01}, "IA64", K::Branch, A::Ia64},
        {{0x03, 0x03, 0x05, 0x01}, "ARM", K::Branch, A::Arm},
        {{0x03, 0x03, 0x07, 0x01}, "ARMT", K::Branch, A::Armt},
        {{0x03, 0x03, 0x08, 0x05}, "SPARC", K::Branch, A::Sparc},
        {{0x0A}, "ARM64", K::Branch, A::Arm64},
        {{0x0B}, "RISCV", K::Branch, A::RiscV},
        {{0x03}, "Delta", K::Delta, A::None, true},
        {METHOD_BCJ2, "BCJ2", K::Bcj2},
    };
    return table;
}

// Length counts as well as content: 03 alone is Delta, while 03 01 01 is LZMA. An id without a
// row, an empty one included, gives null.
const MethodInfo* find_method(std::span<const std::uint8_t> id) {
    for (const MethodInfo& m : method_table())
        if (std::ranges::equal(m.id, id)) return &m;
    return nullptr;
}

std::string coder_method_name(std::span<const std::uint8_t> id) {
    if (const MethodInfo* m = find_method(id)) return std::string(m->name);
    std::string text = "coder [";
    // Uppercase hex without zero padding: the bytes 04 05 become "coder [4, 5]".
    for (std::size_t i = 0; i < id.size(); ++i) text += fmt::format("{}{:X}", i ? ", " : "", id[i]);
    return text + "]";
}

}  // namespace qv::sevenz
