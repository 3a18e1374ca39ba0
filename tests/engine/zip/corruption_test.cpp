// Damaged archives: single bytes of good archives changed everywhere and tails cut off. Opening,
// reading and testing must come back with a result or an error every time, within the declared
// sizes (run under the sanitizers in the Debug build).
#include <gtest/gtest.h>

#include "engine/zip/backend.h"
#include "engine/zip/zip_fixture.h"
#include "support/test_support.h"

namespace qv::zip {
namespace {

using test::Bytes;
using test::ScratchDir;
namespace fs = std::filesystem;

// Refusing to open is a good outcome, so it just returns. Otherwise each entry is tested and read
// whatever the earlier ones gave, and errors are accepted. The one thing asserted is the size
// bound; crashes and bad memory accesses end the test by themselves.
void exercise(const fs::path& path, std::optional<std::string> password) {
    CancelFlag cancel{false};
    auto archive = zip_open(path, password, cancel);
    if (!archive) return;
    for (std::uint64_t i = 0; i < archive->entries.size(); ++i) {
        // This size comes from the archive as opened, so damage may have changed it. The check is
        // that the output agrees with the declaration, not with the original file.
        const std::uint64_t declared = archive->entries[i].size;
        (void)zip_test_entry(*archive, i, cancel);
        auto bytes = zip_read_entry(*archive, i, 1 << 20, cancel);
        if (bytes) EXPECT_LE(bytes->size(), declared);
    }
}

TEST(ZipCorruption, ChangedBytesAndCutTailsNeverEscape) {
    ScratchDir dir;
    // Random text followed by a long run gives the compressors both literals and long repeats to
    // encode, so changed bytes can land in either.
    test::write_file(dir / "src" / "text.txt", test::random_text(3000, 1) + std::string(3000, 'r'));
    test::write_file(dir / "src" / "small.txt", "small");
    struct Source {
        std::string file;
        std::string make;  // empty: built here
        std::optional<std::string> password;
    };
    // The hand-built archive is always exercised; the others join only where 7zz is installed.
    std::vector<Source> sources = {{"built.zip", "", std::nullopt}};
    if (test::have_program("7zz")) {
        for (const char* m : {"Deflate64", "BZip2", "LZMA", "Deflate"})
            sources.push_back({std::string(m) + ".zip",
                               std::string("7zz a -tzip -mm=") + m + " " + m + ".zip src >/dev/null", std::nullopt});
        // In "-pp" the first p is the switch and the second is the password, matching the "p"
        // given for opening.
        sources.push_back({"aes.zip", "7zz a -tzip -pp -mem=AES256 aes.zip src >/dev/null", "p"});
        sources.push_back({"zc.zip", "7zz a -tzip -pp -mem=ZipCrypto zc.zip src >/dev/null", "p"});
    }
    {
        test::RawEntry a;
        a.name = test::to_bytes("a.txt");
        a.plain = test::to_bytes(test::read_file(dir / "src" / "text.txt"));
        a.data = test::deflate_raw(*a.plain);
        a.method = 8;
        test::RawEntry b;
        b.name = test::to_bytes("dir/b.txt");
        b.data = test::to_bytes("stored bytes");
        // The archive comment sits at the very end, so the shortest cut below removes only part of
        // it.
        test::write_file(dir / "built.zip", test::build_zip({{a, b}, test::to_bytes("comment")}));
    }
    // A fixed seed gives the same draws on each run. The state carries over between sources, so
    // the positions used for one depend on the sources before it.
    std::uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (const auto& s : sources) {
        SCOPED_TRACE(s.file);
        if (!s.make.empty()) ASSERT_EQ(test::run_shell(s.make, dir.path()).status, 0);
        const Bytes good = test::read_bytes(dir / s.file);
        exercise(dir / s.file, s.password);
        for (int round = 0; round < 250; ++round) {
            // Each round starts from the good bytes, so damage never adds up and at most one byte
            // differs.
            Bytes bad = good;
            const std::size_t at = next() % bad.size();
            // Rounds 0, 3, 6 write 0xff, rounds 1, 4, 7 write 0x00, and rounds 2, 5, 8 flip one
            // bit. The first two may hit a byte that already has that value, while a flip always
            // changes it.
            bad[at] = static_cast<std::uint8_t>(round % 3 == 0 ? 0xff : round % 3 == 1 ? 0x00 : bad[at] ^ (1u << (next() % 8)));
            test::write_file(dir / "bad.zip", bad);
            exercise(dir / "bad.zip", s.password);
        }
        // The step grows with the file, so there are at most 40 cuts: 4000 bytes give a step of
        // 101 and cuts of 1, 102 and so on to 3940. At least one byte remains.
        for (std::size_t cut = 1; cut < good.size(); cut += 1 + good.size() / 40) {
            test::write_file(dir / "cut.zip", Bytes(good.begin(), good.end() - static_cast<std::ptrdiff_t>(cut)));
            exercise(dir / "cut.zip", s.password);
        }
    }
}

// A changed byte inside stored data leaves every structure intact: only the CRC tells. Testing,
// reading into memory (previews, hashes) and extraction all refuse the entry alike.
TEST(ZipCorruption, EveryReadPathChecksTheCrc) {
    if (!test::have_program("zip")) GTEST_SKIP() << "needs zip";
    ScratchDir dir;
    const std::string text = test::random_text(5000, 9);
    test::write_file(dir / "data.txt", text);
    // With -0 the data is stored uncompressed, so the text appears in the archive as it is and can
    // be searched for.
    ASSERT_EQ(test::run_shell("zip -q0 a.zip data.txt", dir.path()).status, 0);
    Bytes bytes = test::read_bytes(dir / "a.zip");
    const std::string raw(bytes.begin(), bytes.end());
    const std::size_t at = raw.find(text.substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    // Offset 2500 is well inside the 5000 data bytes, away from headers and directory, and XOR
    // with a nonzero value is sure to change the byte.
    bytes[at + 2500] ^= 0x20;
    test::write_file(dir / "a.zip", bytes);

    CancelFlag cancel{false};
    auto archive = zip_open(dir / "a.zip", std::nullopt, cancel);
    // Opening still has to succeed, since it does not check entry data.
    ASSERT_TRUE(archive) << archive.error().display();
    const std::string want = "归档已损坏: 条目 data.txt CRC 校验失败";
    auto tested = zip_test_entry(*archive, 0, cancel);
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().display(), want);
    auto read = zip_read_entry(*archive, 0, 1 << 20, cancel);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), want);
    auto extracted = test::extract_zip_entry_to(*archive, 0, dir / "out.txt", cancel);
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().display(), want);
}

}  // namespace
}  // namespace qv::zip
