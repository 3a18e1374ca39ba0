// Dispatch rules that hold whatever the back ends do: records are built by hand, and every check
// here is settled before a back end would read the archive file.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/archive/archive_ops.h"
#include "engine/sevenz/archive.h"
#include "engine/systar/archive.h"
#include "engine/tar/archive.h"
#include "engine/zip/archive.h"
#include "platform/file.h"
#include "support/test_support.h"

namespace qv {
namespace {

using test::ScratchDir;

// Sets just the name and size; the other fields keep their defaults, which is enough for the
// checks made before any data is read.
Entry file_entry(std::string name, std::uint64_t size) {
    Entry e;
    e.name = std::move(name);
    e.size = size;
    return e;
}

Entry folder_entry(std::string name) {
    Entry e = file_entry(std::move(name), 0);
    e.is_dir = true;
    return e;
}

struct RecordingProgress final : Progress {
    std::vector<std::tuple<Stage, std::uint64_t, std::uint64_t, std::string>> reports;
    void report(Stage s, std::uint64_t done, std::uint64_t total, std::string_view entry) override {
        // The entry name arrives as a view, so it is copied to stay valid after the call returns.
        reports.emplace_back(s, done, total, std::string(entry));
    }
};

// Lock errors injected into the attempts of open_archive only.
struct LockedFor : test::InjectedFaults {
    // The first `failures` attempts fail with `code`. With (0, 0) nothing fails, but attempts and
    // sleeps are still recorded.
    LockedFor(int failures, int code) : InjectedFaults(failures, code, "open_archive") {}
};

TEST(OpenArchive, RetriesOnlyLockedFiles) {
    ScratchDir dir;
    test::write_file(dir / "x.txt", "plain text");
    {
        // Not an archive: answered at once, no sleep.
        LockedFor none(0, 0);
        auto r = open_archive(dir / "x.txt", std::nullopt, CancelFlag{});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::UnknownFormat);
        // The error carries the bare file name, not the full path that was passed in.
        EXPECT_EQ(r.error().text, "x.txt");
        EXPECT_EQ(none.attempts, 1);
        EXPECT_TRUE(none.sleeps.empty());
    }
    {
        // Held for a while: the attempt after the lock goes away does the work.
        LockedFor brief(4, EBUSY);
        auto r = open_archive(dir / "x.txt", std::nullopt, CancelFlag{});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::UnknownFormat);
        EXPECT_EQ(brief.attempts, 5);
        // Four failures and one working attempt make five, with a sleep after each failure that
        // doubles from 10 to 80.
        EXPECT_EQ(brief.sleeps, (std::vector<long>{10, 20, 40, 80}));
    }
    {
        // Held for good: 12 attempts, the lock error handed on.
        LockedFor held(100, ETXTBSY);
        auto r = open_archive(dir / "x.txt", std::nullopt, CancelFlag{});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Io);
        EXPECT_EQ(r.error().os_code, ETXTBSY);
        EXPECT_EQ(held.attempts, 12);
        // Twelve attempts have eleven gaps between them: the last failure is returned without
        // another sleep.
        EXPECT_EQ(held.sleeps.size(), 11u);
    }
    {
        // Any other open error is final.
        LockedFor none(0, 0);
        auto r = open_archive(dir / "missing.zip", std::nullopt, CancelFlag{});
        ASSERT_FALSE(r);
        // A missing file is also an I/O error, but ENOENT does not count as locked, so no retry
        // follows.
        EXPECT_EQ(r.error().os_code, ENOENT);
        EXPECT_TRUE(none.sleeps.empty());
    }
}

TEST(OpenArchive, IndexAndCapChecksOfEveryVariant) {
    ScratchDir dir;
    // Since the file does not exist, a check that succeeds, or fails with anything but a read
    // error, was decided from the entry records alone.
    const auto gone = dir / "gone.bin";  // never created: a back end reading it fails
    const CancelFlag cancel{};

    auto zip = std::make_unique<zip::ZipArchive>();
    zip->path = gone;
    zip->entries = {folder_entry("d/"), file_entry("a.txt", 10)};
    auto tar = std::make_unique<tar::TarArchive>();
    tar->path = gone;
    tar->entries = {{folder_entry("d/"), 0}, {file_entry("a.txt", 10), 512}};
    auto sys = std::make_unique<systar::BsdtarArchive>();
    sys->path = gone;
    sys->entries = {folder_entry("d/"), file_entry("a.txt", 10)};

    std::vector<OpenArchive> archives;
    archives.emplace_back(std::move(zip));
    archives.emplace_back(std::move(tar));
    archives.emplace_back(std::move(sys));
    for (auto& archive : archives) {
        // Names the variant's position in the failure output, as the same checks run for each back
        // end.
        SCOPED_TRACE(archive.value.index());
        auto listed = list_entries(archive);
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(listed[1].name, "a.txt");
        EXPECT_EQ(archive_path(archive), gone);
        // Both archives and records count from 0, so with two entries index 2 is the first invalid
        // one.
        auto out_of_range = test_entry(archive, 2, cancel);
        ASSERT_FALSE(out_of_range);
        EXPECT_EQ(out_of_range.error().kind, ErrorKind::NoSuchEntry);
        EXPECT_EQ(out_of_range.error().index, 2u);
        // A folder passes without touching the file.
        EXPECT_TRUE(test_entry(archive, 0, cancel));
        // A file entry has to be read to be tested, so here the missing archive does matter and
        // the call fails.
        EXPECT_FALSE(test_entry(archive, 1, cancel));
    }
    // The system-tar variant checks index and cap itself before running the back end.
    auto& sys_archive = archives[2];
    auto no_entry = read_entry(sys_archive, 2, 100, cancel);
    ASSERT_FALSE(no_entry);
    EXPECT_EQ(no_entry.error().kind, ErrorKind::NoSuchEntry);
    // The recorded size is 10 and the cap is 9. The Limit error, in place of an error about the
    // missing file, shows that the recorded size is compared before anything is read.
    auto over = read_entry(sys_archive, 1, 9, cancel);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ErrorKind::Limit);
    EXPECT_EQ(over.error().display(), "超出限额: 条目 a.txt 超出 9 字节预览限额");
}

TEST(OpenArchive, PasswordsAreKeptOnlyByZipAnd7z) {
    auto zip = std::make_unique<zip::ZipArchive>();
    zip->password = "secret";
    auto sevenz = std::make_unique<sevenz::SevenZArchive>();
    OpenArchive z(std::move(zip)), s(std::move(sevenz)), t(std::make_unique<tar::TarArchive>()),
        b(std::make_unique<systar::BsdtarArchive>());
    EXPECT_EQ(stored_password(z), "secret");
    // Without a password set the answer is nullopt, not an empty string.
    EXPECT_EQ(stored_password(s), std::nullopt);
    set_password(s, "p");
    EXPECT_EQ(stored_password(s), "p");
    // Passing nullopt clears a password that was stored before.
    set_password(z, std::nullopt);
    EXPECT_EQ(stored_password(z), std::nullopt);
    // For both tar variants the setter can be called but has no effect, so callers need not check
    // the format first.
    for (OpenArchive* other : {&t, &b}) {
        set_password(*other, "ignored");
        EXPECT_EQ(stored_password(*other), std::nullopt);
    }
}

TEST(TestArchive, CollectsFailedNamesAndStopsOnCancel) {
    ScratchDir dir;
    auto zip = std::make_unique<zip::ZipArchive>();
    zip->path = dir / "gone.zip";
    zip->entries = {folder_entry("d/"), file_entry("d/a.txt", 3), file_entry("b.txt", 4)};
    OpenArchive archive(std::move(zip));
    {
        RecordingProgress progress;
        const auto failed = test_archive(archive, progress, CancelFlag{}).value();
        // Both files fail because the archive is missing, yet the run goes on after the first
        // failure and the call as a whole succeeds. The folder passes without a read.
        EXPECT_EQ(failed, (std::vector<std::string>{"d/a.txt", "b.txt"}));
        ASSERT_EQ(progress.reports.size(), 3u);
        // Each report comes with the number of entries before it, so three entries count 0, 1, 2
        // and a final 3 of 3 is not sent. Folders are reported too.
        EXPECT_EQ(progress.reports[0], std::make_tuple(Stage::List, 0ull, 3ull, std::string("d/")));
        EXPECT_EQ(progress.reports[2], std::make_tuple(Stage::List, 2ull, 3ull, std::string("b.txt")));
    }
    {
        RecordingProgress progress;
        CancelFlag cancel{true};
        // Cancelling gives a successful, empty list and not an error, the same result as an
        // archive with no failures. A caller has to look at the flag to tell the two apart.
        EXPECT_TRUE(test_archive(archive, progress, cancel).value().empty());
        EXPECT_TRUE(progress.reports.empty());
    }
    {
        RecordingProgress progress;
        // A default-built archive has no entries, so there is nothing to report and nothing can
        // fail.
        OpenArchive empty(std::make_unique<tar::TarArchive>());
        EXPECT_TRUE(test_archive(empty, progress, CancelFlag{}).value().empty());
        EXPECT_TRUE(progress.reports.empty());
    }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Opens a peer-made archive.
#define OPEN_OR_FAIL(var, path)                                                                  \
    auto var##_opened = open_archive((path), std::nullopt, CancelFlag{});                        \
    ASSERT_TRUE(var##_opened) << var##_opened.error().display();                                 \
    OpenArchive& var = *var##_opened

TEST(ReadEntry, TarCapAndIndex) {
    ScratchDir dir;
    // The same tar is packed plain and gzipped, so the loop below holds both forms to the same
    // rules.
    auto made = test::run_shell(
        "printf 0123456789 > a.txt && tar --format=ustar -cf t.tar a.txt && gzip -c t.tar > t.tgz", dir.path());
    ASSERT_EQ(made.status, 0) << made.output;
    for (const char* name : {"t.tar", "t.tgz"}) {
        SCOPED_TRACE(name);
        OPEN_OR_FAIL(archive, dir / name);
        EXPECT_EQ(stored_password(archive), std::nullopt);
        const CancelFlag cancel{};
        // The entry holds ten bytes: a cap of 9 refuses it outright and returns no shortened data,
        // while a cap of 10 lets it through, so the limit is inclusive.
        auto over = read_entry(archive, 0, 9, cancel);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().display(), "超出限额: 条目 a.txt 超出 9 字节预览限额");
        auto bytes = read_entry(archive, 0, 10, cancel);
        ASSERT_TRUE(bytes) << bytes.error().display();
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "0123456789");
        // The archive has a single entry, so index 1 is already out of range.
        auto beyond = read_entry(archive, 1, 10, cancel);
        ASSERT_FALSE(beyond);
        EXPECT_EQ(beyond.error().kind, ErrorKind::NoSuchEntry);
        EXPECT_TRUE(test_entry(archive, 0, cancel));
    }
}

// The script flips every bit of the stored CRC at offset 14 of the local header and offset 16 of
// the central one. Both copies then agree with each other, so the fault shows only when the
// entry's data is summed. The central record is found by its name, which follows the 46 fixed
// bytes.
TEST(TestArchive, ZipWithOneBadCrc) {
    ScratchDir dir;
    // Five stored entries; the third one's CRC is changed in its local and central headers.
    const char* make = R"PY(
import struct, zipfile
with zipfile.ZipFile("bad-crc.zip", "w", zipfile.ZIP_STORED) as z:
    for n in "abcde": z.writestr(n + ".txt", (n * 100).encode())
data = bytearray(open("bad-crc.zip", "rb").read())
info = zipfile.ZipFile("bad-crc.zip").getinfo("c.txt")
bad = info.CRC ^ 0xFFFFFFFF
struct.pack_into("<I", data, info.header_offset + 14, bad)
at = data.find(b"PK\x01\x02")
while data[at + 46: at + 51] != b"c.txt":
    at = data.find(b"PK\x01\x02", at + 4)
struct.pack_into("<I", data, at + 16, bad)
open("bad-crc.zip", "wb").write(bytes(data))
)PY";
    test::write_file(dir / "make.py", make);
    // Runs inside the scratch folder because the script uses relative names for the archive it
    // writes.
    auto made = test::run_command({"python3", "make.py"}, dir.path());
    ASSERT_EQ(made.status, 0) << made.output;
    OPEN_OR_FAIL(archive, dir / "bad-crc.zip");
    RecordingProgress progress;
    // Only the third name comes back, and the five reports below show that d.txt and e.txt were
    // still tested after the failure.
    EXPECT_EQ(test_archive(archive, progress, CancelFlag{}).value(), std::vector<std::string>{"c.txt"});
    ASSERT_EQ(progress.reports.size(), 5u);
    // The expected name is built from the index: 0 gives "a.txt" and 4 gives "e.txt", in archive
    // order.
    for (std::uint64_t i = 0; i < 5; ++i)
        EXPECT_EQ(progress.reports[i], std::make_tuple(Stage::List, i, 5ull, std::string(1, char('a' + i)) + ".txt"));
    // Index 2 is c.txt. Testing it alone gives the kind of the error, which test_archive reduces
    // to a name in its list.
    auto bad = test_entry(archive, 2, CancelFlag{});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::Corrupt);
}

}  // namespace
}  // namespace qv
