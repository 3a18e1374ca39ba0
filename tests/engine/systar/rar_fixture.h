// Small RAR4 and RAR5 files written at test time: stored members, members marked encrypted (their
// data is noise), header encryption, a RAR4 comment block, RAR5 hard links and names in any byte
// form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::test {

struct RarMember {
    std::string name;  // bytes as stored ('/' separated in RAR5, '\' in RAR4 is written as given)
    std::string data;
    bool encrypted = false;
    bool folder = false;
    bool utf8_name = true;  // RAR4: set the Unicode-name flag (a name without a zero byte is UTF-8)
    std::uint32_t unix_mtime = 1600000000;  // 2020-09-13 12:26:40 UTC
    std::string hard_link_to;  // RAR5: a hard link to this earlier member's name (no data of its own)
};

struct Rar4Options {
    bool comment = false;            // a comment block with data between the archive header and the files
    bool headers_encrypted = false;  // the archive header says every later header is encrypted
};

struct Rar5Options {
    bool headers_encrypted = false;  // an archive encryption header right after the signature
    bool encrypted_service = false;  // a service header carrying an encryption record before the files
};

std::string make_rar4(const std::vector<RarMember>& members, const Rar4Options& options = {});
std::string make_rar5(const std::vector<RarMember>& members, const Rar5Options& options = {});

// The RAR5 variable-length integer.
std::string rar5_vint(std::uint64_t value);

}  // namespace qv::test
