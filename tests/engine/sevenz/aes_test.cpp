/*
 * Checks the AES side of the 7z engine: reading coder properties, deriving keys, and encrypting
 * buffers. The encryption tests go full circle: the IV returned with the cipher text is turned
 * into properties, those are parsed, and a key derived from them must decrypt the data or
 * reproduce the same bytes. A key cache passed to each encryption carries the stretched key from
 * one buffer to the next.
 */
#include <gtest/gtest.h>

#include "engine/sevenz/aes.h"

namespace qv::sevenz {
namespace {

TEST(SevenZAes, PropertyLayouts) {
    // The low six bits hold the cycles power: 0x13 is 19. Bits 6 and 7 are clear, so one byte is
    // enough and the IV comes out as sixteen zeros.
    auto plain = parse_aes_props(std::vector<std::uint8_t>{0x13});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->num_cycles_power, 19);
    EXPECT_TRUE(plain->salt.empty());
    EXPECT_EQ(plain->iv, std::vector<std::uint8_t>(16, 0));

    // 0x53 is 0x40 + 0x13: IV present, power 19. The low nibble of 0x0F adds 15 to that flag's 1,
    // giving 16 IV bytes.
    std::vector<std::uint8_t> written{0x53, 0x0F};
    for (int i = 0; i < 16; ++i) written.push_back(static_cast<std::uint8_t>(i));
    auto ours = parse_aes_props(written);
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->num_cycles_power, 19);
    EXPECT_EQ(ours->iv.size(), 16u);
    EXPECT_EQ(ours->iv[15], 15);

    struct Row {
        std::vector<std::uint8_t> props;
        std::string want;
    };
    // In turn: no first byte, an IV flag without its size byte, and 15 IV bytes where 16 are
    // announced.
    const std::vector<Row> refused = {
        {{}, "归档已损坏: AES 编码器缺少属性"},
        {{0x53}, "归档已损坏: AES 编码器属性不完整"},
        {std::vector<std::uint8_t>(written.begin(), written.end() - 1), "归档已损坏: AES 编码器属性长度不符"},
    };
    for (const auto& row : refused) EXPECT_EQ(parse_aes_props(row.props).error().display(), row.want);
    // 0xC0 sets both flags and the zero size byte adds nothing, so salt and IV take one byte each.
    // The short IV is kept unpadded here.
    auto tiny = parse_aes_props(std::vector<std::uint8_t>{0xC0, 0x00, 0xAA, 0xBB});
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->salt, std::vector<std::uint8_t>{0xAA});
    EXPECT_EQ(tiny->iv, std::vector<std::uint8_t>{0xBB});
}

TEST(SevenZAes, NoHashingKeyIsSaltAndPasswordPadded) {
    // Power 63 means no hashing: the key is the salt, then the password as UTF-16LE, then zeros up
    // to 32 bytes.
    AesParams params{.num_cycles_power = 63, .salt = {1, 2, 3, 4}};
    const AesKey key = derive_aes_key(params, "abcdefgh");  // 4 + 16 bytes
    EXPECT_EQ(key[0], 1);
    EXPECT_EQ(key[4], 'a');
    EXPECT_EQ(key[5], 0);
    for (int i = 20; i < 32; ++i) EXPECT_EQ(key[i], 0);
}

TEST(SevenZAes, EncryptPadsAndRoundTrips) {
    AesKeyCache keys;
    // Empty input still yields one whole block.
    auto empty = aes_encrypt_buffer({}, "pw", keys);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->data.size(), 16u);
    std::vector<std::uint8_t> data(17, 'x');
    auto enc = aes_encrypt_buffer(data, "密码", keys);
    ASSERT_TRUE(enc);
    ASSERT_EQ(enc->data.size(), 32u);
    auto props = aes_props_for_iv(enc->iv);
    auto params = parse_aes_props(props);
    ASSERT_TRUE(params);
    auto cbc = cbc_new(derive_aes_key(*params, "密码"), enc->iv, false);
    cbc.process(enc->data);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), enc->data.begin()));
    EXPECT_EQ(enc->data[17], 0);
}

// Buffers encrypted with one password share its stretched key and differ only by their fresh IVs:
// each is exactly the cipher text of a key derived on its own from the IV's properties.
TEST(SevenZAes, OneStretchedKeyForEveryBufferOfAPassword) {
    AesKeyCache keys;
    const std::vector<std::uint8_t> data(100, 'q');
    std::vector<AesCipherText> sealed;
    // The counter is not tied to this cache, so only its growth is compared.
    const std::uint64_t before = aes_key_derivations();
    for (int i = 0; i < 4; ++i) sealed.push_back(aes_encrypt_buffer(data, "pw", keys).value());
    EXPECT_EQ(aes_key_derivations() - before, 1u);
    EXPECT_EQ(keys.derivations(), 1u);
    EXPECT_NE(sealed[0].iv, sealed[1].iv);
    for (const auto& one : sealed) {
        std::vector<std::uint8_t> expected = data;
        // 100 bytes are zero-padded to seven blocks of 16.
        expected.resize(112, 0);
        cbc_new(derive_aes_key(parse_aes_props(aes_props_for_iv(one.iv)).value(), "pw"), one.iv, true)
            .process(expected);
        EXPECT_EQ(one.data, expected);
    }
    aes_encrypt_buffer(data, "other", keys).value();
    EXPECT_EQ(keys.derivations(), 2u);
}

}  // namespace
}  // namespace qv::sevenz
