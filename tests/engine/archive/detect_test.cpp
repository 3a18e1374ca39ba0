#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "engine/archive/detect.h"
#include "support/test_support.h"

namespace qv {
namespace {

using test::ScratchDir;

struct DetectCase {
    const char* name;     // the file the fixture leaves in the scratch folder
    const char* make;     // shell line run in the scratch folder (a file "a.txt" is there already)
    const char* tool;     // peer that must be installed, or "" for none
    std::optional<ArchiveFormat> want;  // nullopt: UnknownFormat carrying the file name
};

// Python one-liners for bytes no peer writes on request.
#define PY(code) "python3 -c '" code "'"

const DetectCase DETECT_CASES[] = {
    // Content decides, whatever the name says.
    {"good-gzip.tar.gz", "tar -cf - a.txt | gzip -c > good-gzip.tar.gz", "gzip", ArchiveFormat::Gz},
    {"good-gzip.tgz", "gzip -c a.txt > good-gzip.tgz", "gzip", ArchiveFormat::Gz},
    {"misnamed-gzip.zip", "gzip -c a.txt > misnamed-gzip.zip", "gzip", ArchiveFormat::Gz},
    {"misnamed-bzip2.7z", "bzip2 -c a.txt > misnamed-bzip2.7z", "bzip2", ArchiveFormat::Bz2},
    {"good-xz.data", "xz -c a.txt > good-xz.data", "xz", ArchiveFormat::Xz},
    {"good-zstd.tar.zst", "tar -cf - a.txt | zstd -q -c > good-zstd.tar.zst", "zstd", ArchiveFormat::Zst},
    {"good-skippable.bin",
     PY("import sys; sys.stdout.buffer.write(bytes([0x5A,0x2A,0x4D,0x18,4,0,0,0]) + b\"skip\")")
     " > good-skippable.bin", "", ArchiveFormat::Zst},
    {"good-gnu.bin", "tar --format=gnu -cf good-gnu.bin a.txt", "tar", ArchiveFormat::Tar},
    {"good-ustar.gz", "tar --format=ustar -cf good-ustar.gz a.txt", "tar", ArchiveFormat::Tar},
    {"good-zip.bin", "zip -q good-zip.bin a.txt", "zip", ArchiveFormat::Zip},
    {"good-empty-zip.dat", PY("import zipfile; zipfile.ZipFile(\"good-empty-zip.dat\", \"w\").close()"), "",
     ArchiveFormat::Zip},
    {"good-spanned-marker.dat", "printf \"PK\\007\\010rest\" > good-spanned-marker.dat", "", ArchiveFormat::Zip},
    {"good-7z.dat", "7zz a -bd -bso0 good-7z.dat a.txt", "7zz", ArchiveFormat::SevenZ},
    {"good-cab.bin", "gcab -c good-cab.bin a.txt", "gcab", ArchiveFormat::Cab},
    {"good-iso.bin", "xorriso -as mkisofs -quiet -o good-iso.bin a.txt 2>/dev/null", "xorriso", ArchiveFormat::Iso},
    {"good-iso-marker.bin",
     PY("open(\"good-iso-marker.bin\", \"wb\").write(bytes(32769) + b\"CD001\")"), "", ArchiveFormat::Iso},
    // 32,770 bytes cannot hold the five marker bytes at 32769.
    {"short-iso-marker.bin",
     PY("open(\"short-iso-marker.bin\", \"wb\").write(bytes(32769) + b\"C\")"), "", std::nullopt},
    // A self-extractor: an executable stub with a ZIP appended.
    {"good-sfx.exe",
     "zip -q inner.zip a.txt && " PY("open(\"stub\", \"wb\").write(b\"MZ\" + bytes(4000))")
     " && cat stub inner.zip > good-sfx.exe", "zip", ArchiveFormat::Zip},
    // The end record lies more than 66,000 bytes before the end: not seen.
    {"far-eocd.exe",
     "zip -q inner.zip a.txt && " PY("open(\"pad\", \"wb\").write(bytes(70000))")
     " && printf MZ | cat - inner.zip pad > far-eocd.exe", "zip", std::nullopt},
    {"bad-stub.exe", PY("open(\"bad-stub.exe\", \"wb\").write(b\"MZ\" + bytes(5000))"), "", std::nullopt},
    {"mz.exe", "printf MZ > mz.exe", "", std::nullopt},
    {"mz.zip", "printf MZ > mz.zip", "", ArchiveFormat::Zip},
    // An empty bzip2 stream has no block magic: the extension decides.
    {"empty.bz2", "bzip2 -c < /dev/null > empty.bz2", "bzip2", ArchiveFormat::Bz2},
    {"empty-bzip2.dat", "bzip2 -c < /dev/null > empty-bzip2.dat", "bzip2", std::nullopt},
    // The extension table, letters compared after lower-casing.
    {"empty.zip", ": > empty.zip", "", ArchiveFormat::Zip},
    {"PHOTO.ZIP", "echo text > PHOTO.ZIP", "", ArchiveFormat::Zip},
    {"report.Docx", "echo text > report.Docx", "", ArchiveFormat::Zip},
    {"x.rar", "echo text > x.rar", "", ArchiveFormat::Rar},
    {"x.wim", "echo text > x.wim", "", ArchiveFormat::Wim},
    {"x.tgz", "echo text > x.tgz", "", ArchiveFormat::Gz},
    {"x.iso", "echo text > x.iso", "", ArchiveFormat::Iso},
    {"rar-like.dat", "printf \"Rar!\\032\\007\\000\" > rar-like.dat", "", std::nullopt},
    {"a.txt", "", "", std::nullopt},
    {".zip", "echo text > .zip", "", std::nullopt},
    {"trailing-dot.", "echo text > trailing-dot.", "", std::nullopt},
};

TEST(Detect, PeerMadeFilesAndNames) {
    for (const auto& c : DETECT_CASES) {
        SCOPED_TRACE(c.name);
        if (*c.tool && !test::have_program(c.tool)) {
            ADD_FAILURE() << "peer missing: " << c.tool;
            continue;
        }
        ScratchDir dir;
        test::write_file(dir / "a.txt", test::random_text(3000, 7));
        if (*c.make) {
            auto made = test::run_shell(c.make, dir.path());
            ASSERT_EQ(made.status, 0) << made.output;
        }
        auto got = detect_file(dir / c.name);
        if (c.want) {
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got) << "detected as " << int(*got);
            EXPECT_EQ(got.error().kind, ErrorKind::UnknownFormat);
            EXPECT_EQ(got.error().text, c.name);
            EXPECT_EQ(got.error().display(), std::string("无法识别的归档格式: ") + c.name);
        }
    }
}

TEST(Detect, OpenFailuresAndTheRetry) {
    ScratchDir dir;
    auto missing = detect_file(dir / "missing.zip");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::Io);
    EXPECT_EQ(missing.error().os_code, ENOENT);

    // A file name that is not valid text is reported with U+FFFD.
    auto odd = dir / "bad-\xff.txt";
    test::write_file(odd, "text");
    auto unknown = detect_file(odd);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text, "bad-\xEF\xBF\xBD.txt");

    test::write_file(dir / "x.gz", "\x1F\x8B rest");
    test::InjectedFaults faults(3, EBUSY);
    auto retried = detect_format_retry(dir / "x.gz");
    ASSERT_TRUE(retried);
    EXPECT_EQ(*retried, ArchiveFormat::Gz);
    EXPECT_EQ(faults.attempts, 4);
    EXPECT_EQ(faults.sleeps, (std::vector<long>{10, 20, 40}));
}

// A named pipe would block detection for good and a device never ends: anything that is not a
// regular file is refused at once, with and without the retry.
TEST(Detect, OnlyRegularFiles) {
    ScratchDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe.zip").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.zip");
    for (const std::filesystem::path path : {dir / "pipe.zip", dir / "folder.zip", std::filesystem::path("/dev/zero")}) {
        for (const bool retry : {false, true}) {
            auto got = retry ? detect_format_retry(path) : detect_file(path);
            ASSERT_FALSE(got) << path;
            EXPECT_EQ(got.error().kind, ErrorKind::Io);
            EXPECT_EQ(got.error().display(), "io: 不是普通文件: " + path.string());
        }
    }
}

TEST(Detect, TailSearchAndBzip2Header) {
    ScratchDir dir;
    EXPECT_FALSE(has_zip_eocd_tail(dir / "missing"));
    test::write_file(dir / "three", "PK\x05");
    EXPECT_FALSE(has_zip_eocd_tail(dir / "three"));
    test::write_file(dir / "four", "PK\x05\x06");
    EXPECT_TRUE(has_zip_eocd_tail(dir / "four"));
    // The signature 21 bytes before the end cannot start a 22-byte record.
    test::write_file(dir / "late", std::string(100, 'x') + "PK\x05\x06" + std::string(17, 'y'));
    EXPECT_FALSE(has_zip_eocd_tail(dir / "late"));
    test::write_file(dir / "fits", std::string(100, 'x') + "PK\x05\x06" + std::string(18, 'y'));
    EXPECT_TRUE(has_zip_eocd_tail(dir / "fits"));

    const std::string block = "\x31\x41\x59\x26\x53\x59";
    struct Row { std::string bytes; bool want; };
    const Row rows[] = {
        {"BZh9" + block, true},
        {"BZh1" + block + "more", true},
        {"BZh0" + block, false},
        {"BZh:" + block, false},
        {"BZh9" + block.substr(0, 5), false},
        {"BZh9\x17\x72\x45\x38\x50\x90", false},  // end-of-stream magic: an empty stream
    };
    for (const auto& r : rows) {
        std::vector<std::uint8_t> bytes(r.bytes.begin(), r.bytes.end());
        EXPECT_EQ(is_bzip2_header(bytes), r.want) << r.bytes;
    }
}

}  // namespace
}  // namespace qv
