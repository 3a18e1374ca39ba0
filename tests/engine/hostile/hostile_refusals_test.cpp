// Hostile archives that must be refused in a particular way (made at test time by
// tests/engine/hostile/make_hostile.py): ZIP entries sharing their data are a security block before
// any byte is written, and an LZMA entry's dictionary is bounded by what the entry can produce.
#include <gtest/gtest.h>

#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "support/test_support.h"

namespace qv {
namespace {

using test::ScratchDir;
namespace fs = std::filesystem;

fs::path make_hostile(const ScratchDir& scratch, const std::string& name) {
    const auto made = test::run_command({"python3", std::string(QV_SOURCE_DIR) + "/tests/engine/hostile/make_hostile.py",
                                         (scratch / "corpus").string(), (scratch / "outside").string(), name});
    EXPECT_EQ(made.status, 0) << made.output;
    return scratch / "corpus" / name;
}

TEST(HostileRefusals, EntriesSharingTheirDataAreRefusedBeforeTheFirstByte) {
    ScratchDir scratch;
    const fs::path archive_file = make_hostile(scratch, "overlap_shared.zip");
    if (test::have_program("unzip")) {
        EXPECT_NE(test::run_command({"unzip", "-tq", archive_file.string()}).status, 0) << "unzip refuses it too";
    }
    CancelFlag cancel{false};
    NullProgress progress;
    auto opened = open_archive(archive_file, std::nullopt, cancel);
    ASSERT_TRUE(opened) << opened.error().display();
    ASSERT_EQ(list_entries(*opened).size(), 200u);

    const fs::path dest = scratch / "dest";
    const ExtractOptions options{.dest = dest};
    const Status extracted = extract_all(*opened, dest, options, OverwritePolicy::Overwrite, progress, cancel);
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().kind, ErrorKind::Security) << extracted.error().display();
    std::uintmax_t written = 0;
    if (fs::exists(dest))
        for (const auto& item : fs::recursive_directory_iterator(dest))
            if (item.is_regular_file()) written += item.file_size();
    EXPECT_EQ(written, 0u);

    const Status tested = test_entry(*opened, 199, cancel);
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().kind, ErrorKind::Security);
}

TEST(HostileRefusals, AnLzmaEntryAsksOnlyForTheDictionaryItCanUse) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not run under a data-size limit";
#endif
    if (!test::have_program("prlimit")) GTEST_SKIP() << "prlimit is missing";
    ScratchDir scratch;
    const fs::path archive_file = make_hostile(scratch, "lzma_dictionary.zip");
    // 2.5 GB of dictionary would not fit under 512 MiB of data; what the entry holds does.
    const auto run = test::run_command({"prlimit", "--data=536870912", QV_QVTOOL, "extract", archive_file.string(),
                                        (scratch / "dest").string()});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.output.find("内存不足"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("数据不足"), std::string::npos) << run.output;
}

// A sound 7z whose LZMA dictionary (1 GiB, for 600 MiB of zeros) does not fit under the address
// space the process may have: the shortfall is a limit of this machine, not a damaged archive.
TEST(HostileRefusals, ADictionaryBeyondTheMemoryLimitIsNoDamage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not run under an address-space limit";
#endif
    if (!test::have_program("prlimit")) GTEST_SKIP() << "prlimit is missing";
    ScratchDir scratch;
    // 7zz names a 1 MiB dictionary in the (uncompressed) header; 1 GiB is written there afterwards.
    const std::string script =
        "import struct, subprocess, sys, zlib\n"
        "open('zeros.txt', 'wb').truncate(600 << 20)\n"
        "subprocess.run(['7zz', 'a', '-bd', '-mhc=off', '-m0=LZMA:d=1m:mf=hc4', sys.argv[1], 'zeros.txt'],\n"
        "    check=True, stdout=subprocess.DEVNULL)\n"
        "b = bytearray(open(sys.argv[1], 'rb').read())\n"
        "offset, size = struct.unpack_from('<QQ', b, 12)\n"
        "header = b[32 + offset:32 + offset + size]\n"
        "at = header.find(bytes([3, 1, 1, 5, 0x5d]))\n"
        "struct.pack_into('<I', header, at + 5, 1 << 30)\n"
        "b[32 + offset:32 + offset + size] = header\n"
        "struct.pack_into('<I', b, 28, zlib.crc32(header))\n"
        "struct.pack_into('<I', b, 8, zlib.crc32(bytes(b[12:32])))\n"
        "open(sys.argv[1], 'wb').write(b)\n";
    const fs::path archive_file = scratch / "big.7z";
    ASSERT_EQ(test::run_command({"python3", "-c", script, archive_file.string()}, scratch.path()).status, 0);
    fs::remove(scratch / "zeros.txt");
    const auto run = test::run_command({"prlimit", "--as=536870912", QV_QVTOOL, "extract", archive_file.string(),
                                        (scratch / "dest").string()});
    EXPECT_NE(run.output.find("超出限额: 7z 解压: 内存分配失败"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("归档已损坏"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace qv
