// WinZip AES and the traditional PKWARE cipher, checked against OpenSSL's command line and
// against a small independent encryptor written from the published algorithm.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "engine/zip/aes.h"
#include "engine/zip/backend.h"
#include "engine/zip/zip_fixture.h"
#include "support/test_support.h"

namespace qv::zip {
namespace {

using test::build_zip;
using test::Bytes;
using test::RawEntry;
using test::ScratchDir;
using test::to_bytes;
namespace fs = std::filesystem;

std::string hex(std::span<const std::uint8_t> b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto c : b) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

TEST(WinZipAes, RoundTripForEveryStrength) {
    const std::vector<Bytes> inputs = {{}, to_bytes("x"), to_bytes(test::random_text(100000, 1))};
    for (std::uint8_t strength : {1, 2, 3, 7}) {
        for (const std::string password : {"", "pässwörd", "p"}) {
            for (const auto& input : inputs) {
                auto sealed = encrypt_aes_payload(password, strength, input);
                ASSERT_TRUE(sealed);
                EXPECT_EQ(sealed->salt.size(), aes_key_length(strength) / 2);
                EXPECT_EQ(sealed->ciphertext.size(), input.size());
                Bytes payload = sealed->ciphertext;
                payload.insert(payload.end(), sealed->tag.begin(), sealed->tag.end());
                auto plain = decrypt_aes_payload(password, strength, sealed->salt, payload);
                ASSERT_TRUE(plain) << int(strength);
                EXPECT_EQ(*plain, input);
                if (!input.empty()) {
                    payload[payload.size() / 2] ^= 1;  // one changed bit
                    auto tampered = decrypt_aes_payload(password, strength, sealed->salt, payload);
                    ASSERT_FALSE(tampered);
                    EXPECT_EQ(tampered.error().kind, ErrorKind::WrongPassword);
                }
            }
        }
    }
    auto short_payload = decrypt_aes_payload("p", 3, Bytes(16), Bytes(9));
    ASSERT_FALSE(short_payload);
    EXPECT_EQ(short_payload.error().display(), "归档已损坏: AES 条目数据过短");
}

// The counter is little-endian and starts at 1: the keystream is AES-ECB of the blocks 1, 2, 3.
TEST(WinZipAes, CounterModeMatchesOpenSsl) {
    if (!test::have_program("openssl")) GTEST_SKIP() << "needs openssl";
    ScratchDir dir;
    for (std::size_t key_len : {16u, 24u, 32u}) {
        const Bytes key = to_bytes(test::random_text(key_len, static_cast<std::uint32_t>(key_len)));
        Bytes counters(48, 0);
        for (int i = 0; i < 3; ++i) counters[16 * i] = static_cast<std::uint8_t>(i + 1);
        test::write_file(dir / "ctr.bin", counters);
        const auto r = test::run_command({"openssl", "enc", "-aes-" + std::to_string(key_len * 8) + "-ecb", "-K",
                                          hex(key), "-nopad", "-in", (dir / "ctr.bin").string(), "-out",
                                          (dir / "ks.bin").string()});
        ASSERT_EQ(r.status, 0) << r.output;
        const Bytes keystream = test::read_bytes(dir / "ks.bin");
        const Bytes data = to_bytes(test::random_text(33, 77));
        Bytes want(33);
        for (std::size_t i = 0; i < 33; ++i) want[i] = data[i] ^ keystream[i];
        EXPECT_EQ(aes_ctr_xor(key, data), want) << key_len;
    }
}

// An AES entry assembled from our own sealed payload, in a hand-built archive.
RawEntry aes_entry(const std::string& name, const AesSealed& sealed, std::uint8_t strength_field,
                   std::uint16_t actual_method, std::size_t plain_size, int drop_bytes = 0) {
    RawEntry e;
    e.name = to_bytes(name);
    e.data = sealed.salt;
    e.data.insert(e.data.end(), sealed.verifier.begin(), sealed.verifier.end());
    e.data.insert(e.data.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    e.data.insert(e.data.end(), sealed.tag.begin(), sealed.tag.end());
    e.data.resize(e.data.size() - drop_bytes);
    e.method = 99;
    e.flags = 1;
    e.crc = 0;
    e.size = plain_size;
    e.central_extra = {0x01, 0x99, 7, 0, 2, 0, 'A', 'E', strength_field,
                       static_cast<std::uint8_t>(actual_method), static_cast<std::uint8_t>(actual_method >> 8)};
    return e;
}

TEST(WinZipAes, EntriesInAnArchive) {
    const Bytes plain = to_bytes(test::random_text(5000, 3) + std::string(5000, 'a'));
    const Bytes deflated = test::deflate_raw(plain);
    auto s128 = encrypt_aes_payload("pw", 1, deflated);
    auto s256 = encrypt_aes_payload("pw", 3, plain);
    auto empty = encrypt_aes_payload("pw", 3, {});
    ASSERT_TRUE(s128 && s256 && empty);
    struct Row {
        const char* what;
        RawEntry e;
        std::optional<std::string> password;
        std::string want;  // error display; empty for success
        Bytes want_bytes;
    };
    const std::vector<Row> rows = {
        {"AES-128 over Deflate", aes_entry("a", *s128, 1, 8, plain.size()), "pw", "", plain},
        {"strength 7 is AES-256", aes_entry("b", *s256, 7, 0, plain.size()), "pw", "", plain},
        {"only salt, verifier and code", aes_entry("c", *empty, 3, 0, 0), "pw", "", {}},
        {"one byte short of the overhead", aes_entry("d", *empty, 3, 0, 0, 1), "pw", "归档已损坏: AES 条目尺寸不符", {}},
        {"wrong password", aes_entry("e", *s256, 3, 0, plain.size()), "pW", "密码错误或归档损坏", {}},
        {"no password", aes_entry("f", *s256, 3, 0, plain.size()), std::nullopt, "需要密码", {}},
        {"actual method 99", aes_entry("g", *s256, 3, 99, plain.size()), "pw", "不支持的压缩方式: AES-256", {}},
    };
    for (const auto& row : rows) {
        ScratchDir dir;
        test::write_file(dir / "a.zip", build_zip({{row.e}}));
        CancelFlag cancel{false};
        auto archive = zip_open(dir / "a.zip", row.password, cancel);
        ASSERT_TRUE(archive) << row.what;
        auto r = test::extract_zip_entry_to(*archive, 0, dir / "out.bin", cancel);
        if (row.want.empty()) {
            ASSERT_TRUE(r) << row.what << ": " << r.error().display();
            EXPECT_EQ(test::read_bytes(dir / "out.bin"), row.want_bytes) << row.what;
        } else {
            ASSERT_FALSE(r) << row.what;
            EXPECT_EQ(r.error().display(), row.want) << row.what;
            EXPECT_FALSE(fs::exists(dir / "out.bin")) << row.what;  // nothing written on failure
        }
    }
}

// The traditional cipher as PKWARE's APPNOTE publishes it, written independently here so
// that archives with chosen flags, CRCs and check bytes can be made.
struct TestZipCrypto {
    std::uint32_t k0 = 0x12345678, k1 = 0x23456789, k2 = 0x34567890;
    static std::uint32_t step(std::uint32_t k, std::uint8_t b) {
        std::uint32_t c = (k ^ b) & 0xff;
        for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        return (k >> 8) ^ c;
    }
    void update(std::uint8_t p) {
        k0 = step(k0, p);
        k1 = (k1 + (k0 & 0xff)) * 134775813u + 1;
        k2 = step(k2, static_cast<std::uint8_t>(k1 >> 24));
    }
    explicit TestZipCrypto(const std::string& pw) {
        for (char c : pw) update(static_cast<std::uint8_t>(c));
    }
    Bytes encrypt(const Bytes& plain) {
        Bytes out;
        for (auto p : plain) {
            const std::uint32_t t = k2 | 2;
            out.push_back(static_cast<std::uint8_t>(p ^ ((t * (t ^ 1)) >> 8)));
            update(p);
        }
        return out;
    }
};

RawEntry zipcrypto_entry(const Bytes& plain, std::uint16_t flags, std::uint32_t crc, std::uint8_t check) {
    Bytes header = to_bytes("0123456789a");
    header.push_back(check);
    Bytes body = header;
    body.insert(body.end(), plain.begin(), plain.end());
    RawEntry e;
    e.name = to_bytes("z.txt");
    e.data = TestZipCrypto("secret").encrypt(body);
    e.flags = static_cast<std::uint16_t>(flags | 1);
    e.crc = crc;
    e.size = plain.size();
    e.dos_time = 0xAB00;  // high byte 0xAB
    return e;
}

// Lines of words drawn from a small vocabulary: text that compresses as text does.
std::string seeded_words(std::size_t lines, std::uint32_t seed) {
    static const char* const WORDS[] = {"alpha", "beta", "gamma", "delta", "archive", "quarvel", "密码", "文件"};
    std::uint32_t state = seed;
    std::string text;
    for (std::size_t line = 0; line < lines; ++line) {
        text += std::to_string(line);
        for (int k = 0; k < 6; ++k) {
            state = state * 1103515245u + 12345u;
            text += ' ';
            text += WORDS[(state >> 16) % std::size(WORDS)];
        }
        text += '\n';
    }
    return text;
}

// A wrong password in 256 gets past a ZipCrypto entry's one check byte; found by python's zipfile,
// which then fails decompressing the entry or checking its CRC instead of saying "Bad password".
std::string password_past_check_byte(const fs::path& archive, const std::string& member) {
    const auto found = test::run_command({"python3", std::string(QV_SOURCE_DIR) + "/tests/support/password_past_check_byte.py",
                                          archive.string(), member});
    EXPECT_EQ(found.status, 0) << found.output;
    return found.output.substr(0, found.output.find('\n'));
}

// Flips a byte in the middle of the named entry's data.
void damage_entry(const fs::path& archive, const std::string& name) {
    CancelFlag cancel{false};
    auto opened = zip_open(archive, std::nullopt, cancel);
    ASSERT_TRUE(opened) << opened.error().display();
    const auto entry = std::ranges::find(opened->entries, name, &Entry::name);
    ASSERT_NE(entry, opened->entries.end()) << name;
    Bytes bytes = test::read_bytes(archive);
    const std::size_t header = entry->locator;
    const std::size_t data = header + 30 + (bytes[header + 26] | bytes[header + 27] << 8) +
                             (bytes[header + 28] | bytes[header + 29] << 8);
    bytes[data + entry->packed / 2] ^= 0x5A;
    test::write_file(archive, bytes);
}

// What each way of reading the entry comes to: "" for success, else the error's display text.
std::vector<std::string> every_read_of(const fs::path& archive, const std::string& password, std::uint64_t index,
                                       const fs::path& out) {
    CancelFlag cancel{false};
    auto opened = zip_open(archive, password, cancel);
    if (!opened) return {opened.error().display()};
    const auto text = [](const auto& result) { return result ? std::string() : result.error().display(); };
    std::vector<std::string> results;
    results.push_back(text(test::extract_zip_entry_to(*opened, index, out, cancel)));
    results.push_back(text(zip_read_entry(*opened, index, 1 << 20, cancel)));
    results.push_back(text(zip_read_entry_head(*opened, index, 1000, cancel)));  // cut: the head alone
    results.push_back(text(zip_test_entry(*opened, index, cancel)));
    return results;
}

// Data that fails under a ZipCrypto password (the decompressor refuses it, or its CRC differs) is
// the wrong password in every way of reading it, as the check byte would have said: an extraction
// leaves no file. Under the right password, damage is still damage as long as the password opens
// another entry; an entry alone cannot tell the two apart. A head read checks its head alone:
// damage past it goes unseen, and stored data alone in its archive shows whatever a password that
// passed the check byte decrypts it to.
TEST(ZipCrypto, DataThatFailsUnderThePasswordIsTheWrongPassword) {
    if (!test::have_program("zip") || !test::have_program("python3")) GTEST_SKIP() << "needs zip and python3";
    ScratchDir dir;
    test::write_file(dir / "secret.txt", seeded_words(2000, 58));
    test::write_file(dir / "other.txt", seeded_words(100, 59));
    struct Fixture {
        const char* file;
        const char* make;
    };
    const Fixture fixtures[] = {
        {"deflated.zip", "zip -q -P right deflated.zip secret.txt"},
        {"stored.zip", "zip -q -0 -P right stored.zip secret.txt"},
        {"beside.zip", "zip -q -P right beside.zip secret.txt other.txt"},
    };
    const std::vector<std::string> wrong(4, "密码错误或归档损坏");
    const std::vector<std::string> fine(4, "");
    std::vector<std::string> wrong_past_the_head = wrong;
    wrong_past_the_head[2] = "";
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.file);
        ASSERT_EQ(test::run_shell(f.make, dir.path()).status, 0);
        EXPECT_EQ(every_read_of(dir / f.file, "right", 0, dir / "out.txt"), fine);
        EXPECT_EQ(test::read_file(dir / "out.txt"), test::read_file(dir / "secret.txt"));
        fs::remove(dir / "out.txt");
        const std::string past = password_past_check_byte(dir / f.file, "secret.txt");
        EXPECT_EQ(every_read_of(dir / f.file, past, 0, dir / "out.txt"),
                  std::string(f.file) == "stored.zip" ? wrong_past_the_head : wrong)
            << past;
        EXPECT_FALSE(fs::exists(dir / "out.txt")) << past;

        damage_entry(dir / f.file, "secret.txt");
        const auto damaged = every_read_of(dir / f.file, "right", 0, dir / "out.txt");
        fs::remove(dir / "out.txt");
        if (std::string(f.file) != "beside.zip") {
            EXPECT_EQ(damaged, wrong_past_the_head);
            continue;
        }
        // The head before the damage reads as any unchecked head does.
        EXPECT_EQ(damaged[2], "");
        // The damage shows as the decoder, the count or the CRC finds it (zip draws the encryption
        // header at random, so the same changed byte decrypts differently from run to run).
        for (const std::size_t k : {0, 1, 3}) {
            EXPECT_TRUE(damaged[k].starts_with("io: ") || damaged[k].starts_with("归档已损坏: 条目 secret.txt "))
                << damaged[k];
        }
        EXPECT_EQ(every_read_of(dir / f.file, "right", 1, dir / "other-out.txt"), fine);
        EXPECT_EQ(test::read_file(dir / "other-out.txt"), test::read_file(dir / "other.txt"));
    }
}

// A head read of a stored ZipCrypto entry asks the other entries whether the password is right:
// each of them is decoded once for a password, however many reads ask, and a password that passed
// the entry's check byte but opens none of them is the wrong one.
TEST(ZipCrypto, HeadReadsAskTheOtherEntriesOncePerPassword) {
    if (!test::have_program("zip") || !test::have_program("python3")) GTEST_SKIP() << "needs zip and python3";
    ScratchDir dir;
    const std::string secret = seeded_words(2000, 68);
    test::write_file(dir / "secret.txt", secret);
    test::write_file(dir / "other.txt", seeded_words(10, 69));  // smaller than the head
    ASSERT_EQ(test::run_shell("zip -q -0 -P right stored.zip secret.txt other.txt", dir.path()).status, 0);
    const std::string past = password_past_check_byte(dir / "stored.zip", "secret.txt");
    CancelFlag cancel{false};
    auto archive = zip_open(dir / "stored.zip", "right", cancel);
    ASSERT_TRUE(archive) << archive.error().display();
    struct Row {
        std::string password;
        std::string want;  // the head, or the error's display text
    };
    const Row rows[] = {{"right", secret.substr(0, 1000)}, {past, "密码错误或归档损坏"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.password);
        archive->password = row.password;
        const std::uint64_t before = zip_password_witness_decodes();
        for (int read = 0; read < 3; ++read) {
            auto head = zip_read_entry_head(*archive, 0, 1000, cancel);
            EXPECT_EQ(head ? std::string(head->begin(), head->end()) : head.error().display(), row.want);
        }
        EXPECT_EQ(zip_password_witness_decodes() - before, 1u);
    }
    // Another entry larger than the head is never decoded for it (the head is then shown unchecked):
    // a preview's head read would cost that entry whole.
    test::write_file(dir / "large.txt", seeded_words(2000, 70));
    ASSERT_EQ(test::run_shell("zip -q -0 -P right large.zip secret.txt large.txt", dir.path()).status, 0);
    auto beside_large = zip_open(dir / "large.zip", "right", cancel);
    ASSERT_TRUE(beside_large) << beside_large.error().display();
    for (const std::string password : {std::string("right"), password_past_check_byte(dir / "large.zip", "secret.txt")}) {
        SCOPED_TRACE(password);
        beside_large->password = password;
        const std::uint64_t before = zip_password_witness_decodes();
        auto head = zip_read_entry_head(*beside_large, 0, 1000, cancel);
        ASSERT_TRUE(head) << head.error().display();
        EXPECT_EQ(head->size(), 1000u);
        if (password == "right") EXPECT_EQ(std::string(head->begin(), head->end()), secret.substr(0, 1000));
        EXPECT_EQ(zip_password_witness_decodes() - before, 0u);
    }
}

TEST(ZipCrypto, CheckByteRules) {
    const Bytes plain = to_bytes("traditional encryption, stored");
    const std::uint32_t crc = test::crc32_of(plain);
    const auto crc_high = static_cast<std::uint8_t>(crc >> 24);
    struct Row {
        const char* what;
        RawEntry e;
        std::string password;
        std::string want;  // error display; empty for success
    };
    const std::vector<Row> rows = {
        {"CRC check byte, right password", zipcrypto_entry(plain, 0, crc, crc_high), "secret", ""},
        {"CRC check byte, wrong password", zipcrypto_entry(plain, 0, crc, crc_high), "Secret", "密码错误或归档损坏"},
        // Streaming writers (zip -P) put the time's high byte there and set flag bit 3.
        {"time check byte with data descriptor", zipcrypto_entry(plain, 8, crc, 0xAB), "secret", ""},
        {"time check byte without the flag", zipcrypto_entry(plain, 0, crc, 0xAB), "secret", "密码错误或归档损坏"},
        {"CRC byte where the time byte belongs", zipcrypto_entry(plain, 8, crc, crc_high), "secret",
         crc_high == 0xAB ? "" : "密码错误或归档损坏"},
        {"stored CRC 0: no check at all", zipcrypto_entry(plain, 0, 0, 0x00), "secret", ""},
    };
    for (const auto& row : rows) {
        ScratchDir dir;
        test::write_file(dir / "a.zip", build_zip({{row.e}}));
        CancelFlag cancel{false};
        auto archive = zip_open(dir / "a.zip", row.password, cancel);
        ASSERT_TRUE(archive);
        auto r = test::extract_zip_entry_to(*archive, 0, dir / "out.bin", cancel);
        if (row.want.empty()) {
            ASSERT_TRUE(r) << row.what << ": " << r.error().display();
            EXPECT_EQ(test::read_bytes(dir / "out.bin"), plain) << row.what;
        } else {
            ASSERT_FALSE(r) << row.what;
            EXPECT_EQ(r.error().display(), row.want) << row.what;
            EXPECT_FALSE(fs::exists(dir / "out.bin")) << row.what;
        }
    }
    // With a stored CRC of 0 a wrong password cannot be told: the garbage is written as it is.
    ScratchDir dir;
    test::write_file(dir / "a.zip", build_zip({{zipcrypto_entry(plain, 0, 0, 0x00)}}));
    CancelFlag cancel{false};
    auto archive = zip_open(dir / "a.zip", std::string("wrong"), cancel);
    ASSERT_TRUE(archive);
    ASSERT_TRUE(test::extract_zip_entry_to(*archive, 0, dir / "out.bin", cancel));
    EXPECT_EQ(fs::file_size(dir / "out.bin"), plain.size());
    EXPECT_NE(test::read_bytes(dir / "out.bin"), plain);
}

}  // namespace
}  // namespace qv::zip
