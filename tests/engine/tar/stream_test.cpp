// Single compressed files (read and written), damaged and truncated inputs, the member copy and
// the image that moves to a mapped file when large.
#include <gtest/gtest.h>

#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "engine/tar/backend.h"
#include "engine/tar/decompress.h"
#include "engine/tar/header.h"
#include "platform/temp_root.h"
#include "tar_support.h"

namespace qv::tar::test {
namespace {

// Runs the engine against the gzip, bzip2, xz and zstd command-line programs, in both directions:
// files the tools packed are opened, listed, read and extracted, and streams the engine wrote are
// checked and unpacked by the tools. The parameterised tests run once for each row of the tool
// table, while the others pick a row by index or build damaged input from a tool's output. Each
// test works in its own scratch folder and passes a cancel flag by reference where one is taken,
// so raising it midway affects the calls that follow. Several tests depend on when decompression
// happens, at the open or on first use.
struct Tool {
    const char* name;
    const char* extension;
    StreamKind kind;
    // A stream is reported as `single` when it holds one ordinary file and as `as_tar` when its
    // decompressed content is a tar, whatever the file is called.
    ArchiveFormat single, as_tar;
};
// The order matters: other tests take gzip as TOOLS[0], xz as TOOLS[2] and zstd as TOOLS[3], so a
// new row belongs at the end.
const Tool TOOLS[] = {
    {"gzip", ".gz", StreamKind::Gzip, ArchiveFormat::Gz, ArchiveFormat::TarGz},
    {"bzip2", ".bz2", StreamKind::Bzip2, ArchiveFormat::Bz2, ArchiveFormat::TarBz2},
    {"xz", ".xz", StreamKind::Xz, ArchiveFormat::Xz, ArchiveFormat::TarXz},
    {"zstd", ".zst", StreamKind::Zstd, ArchiveFormat::Zst, ArchiveFormat::TarZst},
};

// The tool reads through a redirection and so never learns the input's file name, which means the
// name the engine lists cannot come from inside the stream. The paths are wrapped in single quotes
// and must not contain one.
void compress_with(const Tool& tool, const fs::path& in, const fs::path& out) {
    auto r = run_shell(std::string(tool.name) + " -c < '" + in.string() + "' > '" + out.string() + "'");
    // A fatal assertion in a helper leaves only the helper, so the calling test carries on and
    // fails again at its next step.
    ASSERT_EQ(r.status, 0) << r.output;
}

// Throws std::bad_variant_access if the archive was opened by another backend. It returns a
// reference to the owning pointer, so tests can watch the tape appear, or stay absent, between
// calls.
std::unique_ptr<TarArchive>& tar_of(OpenArchive& a) { return std::get<std::unique_ptr<TarArchive>>(a.value); }

// Each line is 32 bytes long, so the digit, the size modulo 7, runs 0, 4, 1, 5, 2, 6, 3 and the
// text repeats every 224 bytes.
std::string compressible(std::size_t n) {
    std::string s;
    while (s.size() < n) s += "the same line again and again " + std::to_string(s.size() % 7) + "\n";
    // The loop stops at or just past n, by less than one line, so this cut makes the length exact.
    s.resize(n);
    return s;
}

class SingleStream : public ::testing::TestWithParam<Tool> {};

TEST_P(SingleStream, ToolOutputIsOneEntryNamedAfterTheFile) {
    const Tool& tool = GetParam();
    ScratchDir dir;
    // The sum is 2621457 bytes, which makes two blocks of 1 MiB and a last one of 524305, the 17
    // extra bytes keeping the length off any round boundary.
    const std::string content = compressible((5u << 19) + 17);  // 2.5 MiB: three blocks
    write_file(dir / "notes.txt", content);
    const fs::path packed = dir / (std::string("notes.txt") + tool.extension);
    compress_with(tool, dir / "notes.txt", packed);
    // Taken from the compressed file, because the listing is expected to show that file's size and
    // time and not those of the content.
    const auto meta = *platform::metadata(packed);

    CancelFlag cancel{false};
    auto archive = open_archive(packed, std::nullopt, cancel);
    ASSERT_TRUE(archive) << archive.error().display();
    EXPECT_EQ(tar_of(*archive)->format, tool.single);
    // Only .xz is decompressed at the open.
    EXPECT_EQ(tar_of(*archive)->tape.has_value(), tool.kind == StreamKind::Xz);
    const auto entries = list_entries(*archive);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "notes.txt");
    // The listed size is the compressed one, even for xz, whose content is already decompressed by
    // now. Code that needs the real length cannot take it from the listing.
    EXPECT_EQ(entries[0].size, meta.size);
    EXPECT_EQ(entries[0].packed, meta.size);
    EXPECT_EQ(entries[0].method, Method::other(0));
    EXPECT_EQ(entries[0].mtime, meta.mtime);
    EXPECT_EQ(entries[0].attributes, 0x20u);

    // A preview cap is checked against the decompressed length, not the listed one.
    auto too_small = read_entry(*archive, 0, content.size() - 1, cancel);
    ASSERT_FALSE(too_small);
    EXPECT_EQ(too_small.error().kind, ErrorKind::Limit);
    // A cap equal to the length is accepted, so the bound is inclusive: 2621456 is refused above
    // and 2621457 passes here.
    auto bytes = read_entry(*archive, 0, content.size(), cancel);
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);

    RecordingProgress progress;
    std::uint64_t total = 0;
    ASSERT_TRUE(extract_entry(*archive, 0, dir / "out", ExtractOptions{}, OverwritePolicy::Overwrite, total, progress, cancel));
    EXPECT_EQ(read_file(dir / "out/notes.txt"), content);
    // One report per block, and the last one carries the decompressed length as both done and
    // total, not the packed size from the listing.
    ASSERT_EQ(progress.reports.size(), 3u);
    EXPECT_EQ(progress.reports.back().done, content.size());
    EXPECT_EQ(progress.reports.back().total, content.size());
    EXPECT_TRUE(test_entry(*archive, 0, cancel));

    // The limits see the real length too: a small file that inflates past the entry limit is refused.
    ExtractOptions limited;
    limited.limits.max_entry = content.size() - 1;
    // A counter of its own, so that whatever the first extraction left in `total` has no part in
    // this refusal.
    std::uint64_t running = 0;
    auto refused = extract_entry(*archive, 0, dir / "limited", limited, OverwritePolicy::Overwrite, running, progress, cancel);
    ASSERT_FALSE(refused);
    // The same excess of one byte gives Security here and Limit for the preview cap, so callers
    // can tell the two apart.
    EXPECT_EQ(refused.error().kind, ErrorKind::Security);
}

// The file is called data.gz, data.xz and so on, with no hint of a tar in the name, so only the
// decompressed content can lead to the tar format and to the inner member a.txt being listed.
TEST_P(SingleStream, HoldingATarItIsRelabelled) {
    const Tool& tool = GetParam();
    ScratchDir dir;
    write_file(dir / "in/a.txt", "alpha");
    run_ok({"tar", "-cf", (dir / "t.tar").string(), "-C", (dir / "in").string(), "a.txt"});
    const fs::path packed = dir / (std::string("data") + tool.extension);
    compress_with(tool, dir / "t.tar", packed);
    CancelFlag cancel{false};
    auto archive = open_archive(packed, std::nullopt, cancel);
    ASSERT_TRUE(archive) << archive.error().display();
    EXPECT_EQ(tar_of(*archive)->format, tool.as_tar);
    EXPECT_EQ(tar_of(*archive)->stream, tool.kind);
    ASSERT_EQ(list_entries(*archive).size(), 1u);
    EXPECT_EQ(list_entries(*archive)[0].name, "a.txt");
}

TEST_P(SingleStream, WrittenStreamPassesTheToolAndReadsBack) {
    const Tool& tool = GetParam();
    ScratchDir dir;
    // 1148876 bytes in all, which is more than 1 MiB, so the input does not fit in a single block
    // of that size. The two parts differ in how well they compress.
    const std::string content = random_text((1u << 20) + 300, 5) + compressible(100000);
    write_file(dir / "in.bin", content);
    write_file(dir / "empty", "");
    RecordingProgress progress;
    CancelFlag cancel{false};
    const fs::path out = dir / (std::string("in.bin") + tool.extension);
    auto size = compress_single_stream(dir / "in.bin", out, tool.kind, progress, cancel);
    ASSERT_TRUE(size) << size.error().display();
    // The returned size is that of the compressed output, whereas the progress figures below count
    // input bytes.
    EXPECT_EQ(*size, fs::file_size(out));
    run_ok({tool.name, "-t", out.string()});
    // Reading from standard input keeps the tool from judging the file by its extension or writing
    // its result beside it.
    auto back = run_shell(std::string(tool.name) + " -dc < '" + out.string() + "' > '" + (dir / "back").string() + "'");
    ASSERT_EQ(back.status, 0);
    EXPECT_EQ(read_file(dir / "back"), content);
    ASSERT_FALSE(progress.reports.empty());
    EXPECT_EQ(progress.reports.back().stage, Stage::Compress);
    EXPECT_EQ(progress.reports.back().done, content.size());
    EXPECT_EQ(progress.reports.back().total, content.size());
    EXPECT_EQ(progress.reports.back().entry, "");

    auto archive = open_archive(out, std::nullopt, cancel);
    ASSERT_TRUE(archive);
    EXPECT_EQ(list_entries(*archive)[0].name, "in.bin");
    // The largest cap there is, so no length can be refused and only the decoding is tested.
    auto bytes = read_entry(*archive, 0, UINT64_MAX, cancel);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), content.size());

    // An empty input still makes a complete stream.
    const fs::path empty_out = dir / (std::string("empty") + tool.extension);
    // A fresh recorder, since the first one already holds reports and the check for none would
    // fail on it.
    RecordingProgress quiet;
    ASSERT_TRUE(compress_single_stream(dir / "empty", empty_out, tool.kind, quiet, cancel));
    run_ok({tool.name, "-t", empty_out.string()});
    // Progress is reported per block of input, and an empty file has no block.
    EXPECT_TRUE(quiet.reports.empty());
}

// The tool's name becomes the last part of the test name, as in
// Tools/SingleStream.HoldingATarItIsRelabelled/gzip. GoogleTest wants such names unique and made
// of letters, digits and underscores, which also binds any row added to the table.
INSTANTIATE_TEST_SUITE_P(Tools, SingleStream, ::testing::ValuesIn(TOOLS), [](const auto& info) { return std::string(info.param.name); });

TEST(SingleStreamWrite, GzipHeaderIsBareAndKindNoneIsRefused) {
    ScratchDir dir;
    write_file(dir / "f", "x");
    NullProgress progress;
    CancelFlag cancel{false};
    ASSERT_TRUE(compress_single_stream(dir / "f", dir / "f.gz", StreamKind::Gzip, progress, cancel));
    // The explicit length of 10 is needed because the literal contains zero bytes: without it the
    // string would end after its third byte.
    EXPECT_EQ(read_file(dir / "f.gz").substr(0, 10), std::string("\x1F\x8B\x08\0\0\0\0\0\0\xFF", 10));
    auto none = compress_single_stream(dir / "f", dir / "f.none", StreamKind::None, progress, cancel);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "参数错误: 单流压缩需要外层过滤器");
    // The refusal must leave nothing at the output path, not even an empty file.
    EXPECT_FALSE(fs::exists(dir / "f.none"));
    auto missing = compress_single_stream(dir / "nope", dir / "n.gz", StreamKind::Gzip, progress, cancel);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::Io);
    // Raised only now, because the calls above share this flag and would have ended as Cancelled
    // instead of giving their own results.
    cancel = true;
    auto stopped = compress_single_stream(dir / "f", dir / "c.gz", StreamKind::Gzip, progress, cancel);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, ErrorKind::Cancelled);
}

TEST(SingleStreamRead, MemberNameRuleAndShortOrMagiclessContent) {
    ScratchDir dir;
    // One trailing .gz is removed and nothing more: a..gz gives a. with its dot kept. A name that
    // is only .gz stays whole, since removing it would leave an empty name, and a name without the
    // extension is unchanged.
    const std::pair<const char*, const char*> names[] = {
        {"notes.txt.gz", "notes.txt"}, {"data.gz", "data"}, {".gz", ".gz"}, {"a..gz", "a."}, {"plain", "plain"}};
    // Four bytes are less than one 512-byte tar header, so the look for a tar must cope with
    // content that ends early.
    write_file(dir / "short", "tiny");
    for (const auto& [file, member] : names) {
        compress_with(TOOLS[0], dir / "short", dir / file);
        CancelFlag cancel{false};
        // The format is handed in rather than detected, so a file called just "plain" can be
        // opened as gzip too.
        auto archive = open_tar_family(dir / file, ArchiveFormat::Gz, cancel);
        ASSERT_TRUE(archive);
        ASSERT_EQ(archive->entries.size(), 1u);
        EXPECT_EQ(archive->entries[0].entry.name, member) << file;
        EXPECT_EQ(archive->format, ArchiveFormat::Gz);
    }
    // A tar of zero blocks only carries no magic: a single stream, not a tar.
    write_file(dir / "zeros.tar", std::string(10240, '\0'));
    // The 10240 zero bytes are 20 tar blocks, so length alone cannot be what separates this case
    // from the short one above.
    compress_with(TOOLS[0], dir / "zeros.tar", dir / "zeros.tar.gz");
    CancelFlag cancel{false};
    auto zeros = open_tar_family(dir / "zeros.tar.gz", ArchiveFormat::Gz, cancel);
    ASSERT_TRUE(zeros);
    EXPECT_EQ(zeros->format, ArchiveFormat::Gz);
}

TEST(OpenTarFamily, RaisedCancelFlagReadsNothing) {
    CancelFlag cancel{true};
    // The path does not exist: an attempt to read it would fail with Io instead.
    auto archive = open_tar_family("/nonexistent/a.tar.gz", ArchiveFormat::TarGz, cancel);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().kind, ErrorKind::Cancelled);
}

TEST(ConcatenatedStreams, EveryMemberAndFrameIsRead) {
    ScratchDir dir;
    write_file(dir / "a", "first part;");
    write_file(dir / "b", "second part");
    for (const Tool& tool : TOOLS) {
        const fs::path out = dir / (std::string("ab") + tool.extension);
        // The command runs inside the scratch folder, which is why a and b can be relative. The
        // first redirection creates the file and the second appends, giving two complete streams
        // back to back.
        auto r = run_shell(std::string(tool.name) + " -c < a > '" + out.string() + "' && " + tool.name + " -c < b >> '" +
                               out.string() + "'",
                           dir.path());
        ASSERT_EQ(r.status, 0);
        auto tape = decompress_stream(out, tool.kind);
        ASSERT_TRUE(tape) << tool.name << ": " << tape.error().display();
        // A decoder that stopped at the end of the first stream would return only "first part;"
        // and report no error, so the whole text is compared.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(tape->bytes().data()), tape->size()), "first part;second part")
            << tool.name;
    }
    // A skippable frame between two zstd frames is passed over.
    auto r = run_shell("zstd -c < a > s.zst && printf '\\120\\052\\115\\030\\003\\000\\000\\000abc' >> s.zst && zstd -c < b >> s.zst",
                       dir.path());
    ASSERT_EQ(r.status, 0);
    auto tape = decompress_stream(dir / "s.zst", StreamKind::Zstd);
    ASSERT_TRUE(tape) << tape.error().display();
    // 11 bytes from each file make 22. The three bytes abc inside the skipped frame would make it
    // 25.
    EXPECT_EQ(tape->size(), 22u);
}

TEST(DamagedInput, TruncatedTarGzFailsTheOpen) {
    ScratchDir dir;
    write_file(dir / "in/f.bin", random_text(100000, 3));
    run_ok({"tar", "-czf", (dir / "t.tar.gz").string(), "-C", (dir / "in").string(), "f.bin"});
    const std::string whole = read_file(dir / "t.tar.gz");
    // A gzip stream ends in an 8-byte trailer. Dropping 4 bytes leaves all the compressed data but
    // only half the trailer, while keeping half the file cuts into the data itself. Both must
    // fail.
    for (std::size_t keep : {whole.size() - 4, whole.size() / 2}) {
        write_file(dir / "cut.tar.gz", whole.substr(0, keep));
        CancelFlag cancel{false};
        auto archive = open_archive(dir / "cut.tar.gz", std::nullopt, cancel);
        ASSERT_FALSE(archive) << keep;
        EXPECT_EQ(archive.error().kind, ErrorKind::Io) << archive.error().display();
    }
}

TEST(DamagedInput, DamagedXzFailsTheOpenAsCorrupt) {
    ScratchDir dir;
    write_file(dir / "f", random_text(50000, 4));
    compress_with(TOOLS[2], dir / "f", dir / "f.xz");
    std::string bytes = read_file(dir / "f.xz");
    // An exclusive or with a nonzero value always changes the byte, so the damage cannot turn out
    // to be a no-op.
    bytes[bytes.size() / 2] ^= 0x55;
    write_file(dir / "bad.xz", bytes);
    // The packed file has to be longer than 3000 bytes, or substr would return it whole and
    // nothing would be cut.
    write_file(dir / "cut.xz", read_file(dir / "f.xz").substr(0, 3000));
    for (const char* name : {"bad.xz", "cut.xz"}) {
        CancelFlag cancel{false};
        auto archive = open_archive(dir / name, std::nullopt, cancel);
        ASSERT_FALSE(archive) << name;
        EXPECT_EQ(archive.error().kind, ErrorKind::Corrupt);
        // Only the start of the message is compared, leaving the detail after the last colon free.
        EXPECT_TRUE(archive.error().display().starts_with("归档已损坏: xz 解压失败: ")) << archive.error().display();
    }
}

TEST(DamagedInput, GzDamagedAfterItsStartOpensAndFailsOnUse) {
    ScratchDir dir;
    write_file(dir / "f.bin", random_text(200000, 6));
    compress_with(TOOLS[0], dir / "f.bin", dir / "f.bin.gz");
    std::string bytes = read_file(dir / "f.bin.gz");
    // The damage sits 1000 bytes before the end, far behind the part the open needs to tell a
    // single file from a tar, so the open succeeds and the error surfaces on the first full read.
    bytes[bytes.size() - 1000] ^= 0xFF;
    write_file(dir / "f.bin.gz", bytes);
    CancelFlag cancel{false};
    auto archive = open_archive(dir / "f.bin.gz", std::nullopt, cancel);
    ASSERT_TRUE(archive) << archive.error().display();
    ASSERT_EQ(list_entries(*archive).size(), 1u);
    auto read = read_entry(*archive, 0, UINT64_MAX, cancel);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ErrorKind::Io);
    // A failed decompression must not leave a partial tape behind, or later calls would take it
    // for the whole content.
    EXPECT_FALSE(tar_of(*archive)->tape.has_value());  // the next use tries again
    EXPECT_FALSE(test_entry(*archive, 0, cancel));
    NullProgress progress;
    auto extracted = extract_all(*archive, dir / "out", ExtractOptions{}, OverwritePolicy::Overwrite, progress, cancel);
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().kind, ErrorKind::Io);
}

TEST(DamagedInput, TruncatedPlainTarListsAndRefusesToPassForWhole) {
    ScratchDir dir;
    const std::string data = random_text(3000, 7);
    write_file(dir / "in/first.txt", "one");
    write_file(dir / "in/second.bin", data);
    // The ustar format keeps each member to a single header block, and the order of the arguments
    // fixes the order of the members. The cut below relies on both.
    run_ok({"tar", "--format=ustar", "-cf", (dir / "t.tar").string(), "-C", (dir / "in").string(), "first.txt", "second.bin"});
    // first.txt takes 1024 bytes, a header and one padded block. Then come the 512-byte header of
    // second.bin and 1000 of its 3000 bytes, so the cut falls at 2536.
    write_file(dir / "cut.tar", read_file(dir / "t.tar").substr(0, 1024 + 512 + 1000));
    CancelFlag cancel{false};
    auto archive = open_archive(dir / "cut.tar", std::nullopt, cancel);
    ASSERT_TRUE(archive) << archive.error().display();
    ASSERT_EQ(list_entries(*archive).size(), 2u);
    // Previews stay lenient: the bytes present.
    auto bytes = read_entry(*archive, 1, UINT64_MAX, cancel);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 1000u);
    // Extraction says the entry was cut short and leaves no cut file at its name.
    NullProgress progress;
    auto extracted = extract_all(*archive, dir / "out", ExtractOptions{}, OverwritePolicy::Overwrite, progress, cancel);
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().display(), "归档已损坏: 条目 second.bin 数据越界");
    EXPECT_EQ(read_file(dir / "out/first.txt"), "one");
    EXPECT_FALSE(fs::exists(dir / "out/second.bin"));
    // A damaged member does not make the whole check fail: the call succeeds and returns the names
    // of the bad entries.
    EXPECT_EQ(test_archive(*archive, progress, cancel).value(), std::vector<std::string>{"second.bin"});
}

TEST(ExtractMember, BlocksProgressEmptyMembersAndCancel) {
    ScratchDir dir;
    TarTape tape;
    const std::string data = random_text(5u << 19, 8);
    ASSERT_TRUE(tape_add_bytes(tape, "big", std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 0));
    ASSERT_TRUE(tape_add_bytes(tape, "empty", {}, 0));
    CancelFlag cancel{false};
    // Both members must be on the tape before it is parsed, and the tape has to outlive the
    // entries' use, because extraction reads the data from the same buffer.
    auto entries = *parse_tar(tape.buf.bytes(), cancel);
    RecordingProgress progress;
    // Holds progress and cancel by reference, so the flag raised further down applies to later
    // calls. When the copy fails, QV_TRY returns before close(), and the file already created
    // stays on disk.
    const auto extract_to = [&](const TarEntry& entry, const fs::path& path) -> Status {
        platform::File out = QV_TRY(platform::File::create(path));
        QV_TRY(tar_extract_entry(tape.buf.bytes(), entry, out, progress, cancel));
        return out.close();
    };
    ASSERT_TRUE(extract_to(entries[0], dir / "big"));
    EXPECT_EQ(read_file(dir / "big"), data);
    ASSERT_EQ(progress.reports.size(), 3u);
    // 1048576, 2097152 and 2621440: two full blocks and a half one, each figure being the running
    // sum after its block.
    const std::uint64_t want[] = {1u << 20, 2u << 20, 5u << 19};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(progress.reports[i].stage, Stage::Extract);
        EXPECT_EQ(progress.reports[i].done, want[i]);
        EXPECT_EQ(progress.reports[i].total, 5u << 19);
        EXPECT_EQ(progress.reports[i].entry, "big");
    }
    progress.reports.clear();
    cancel = true;
    // Succeeds although the flag is raised, since an empty member has no block to copy and so
    // nothing to interrupt.
    ASSERT_TRUE(extract_to(entries[1], dir / "empty"));
    EXPECT_TRUE(fs::exists(dir / "empty"));
    EXPECT_TRUE(progress.reports.empty());
    auto stopped = extract_to(entries[0], dir / "stopped");
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, ErrorKind::Cancelled);
    // The member copy leaves the partial file to its caller. Removing it is done higher up, as the
    // extraction of the truncated tar shows.
    EXPECT_TRUE(fs::exists(dir / "stopped"));
}

TEST(LargeImage, MovesToAMappedFileThatGoesWithIt) {
    ScratchDir dir;
    const std::string content = random_text(1u << 20, 10);
    write_file(dir / "f", content);
    compress_with(TOOLS[3], dir / "f", dir / "f.zst");
    // Declared outside the inner scope so that the path is still known after the tape is gone.
    fs::path backing;
    {
        // The limit is 65536 bytes and the image 1048576, so the buffer must leave the heap while
        // it is still being filled.
        auto tape = decompress_stream(dir / "f.zst", StreamKind::Zstd, {.heap_limit = 64 << 10});
        ASSERT_TRUE(tape) << tape.error().display();
        EXPECT_TRUE(tape->is_mapped());
        backing = tape->backing_file();
        EXPECT_TRUE(fs::exists(backing));
        EXPECT_EQ(backing.parent_path(), *platform::private_temp_root());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(tape->bytes().data()), tape->size()), content);
        // Growth after the move keeps the bytes.
        ASSERT_TRUE(tape->append_zeros(3u << 20));
        // The pointer is fetched again after the growth, because one taken earlier need not be
        // valid any more.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(tape->bytes().data()), 100), content.substr(0, 100));
        EXPECT_EQ(tape->size(), (1u << 20) + (3u << 20));
    }
    // Destroying the tape at the end of the scope removes its file, with no explicit call.
    EXPECT_FALSE(fs::exists(backing));
    // A small image stays on the heap.
    auto small = decompress_stream(dir / "f.zst", StreamKind::Zstd);
    ASSERT_TRUE(small);
    EXPECT_FALSE(small->is_mapped());
}

}  // namespace
}  // namespace qv::tar::test
