// Archives made by real peers (GNU tar in its three formats, bsdtar, python's tarfile), plain and
// behind every outer compressor, concatenated members and frames included: each must list and
// extract through the engine to exactly the tree GNU tar extracts.
#include <gtest/gtest.h>

#include <functional>

#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "engine/tar/archive.h"
#include "tar_support.h"

namespace qv::tar::test {
namespace {

// Runs a matrix of tar writers and outer compressors, with GNU tar's own extraction as the
// reference for each archive. A case picks one row from each of two tables by index, builds a
// source tree, has the writer pack it, wraps the result, and then compares listing, sizes and
// extracted contents with the reference. A separate test drives the qvtool program on a member
// whose name is three spaces, including a truncated copy. The tables' row order matters, because
// the case list names rows by number.
struct Maker {
    const char* name;
    bool very_long_paths;
    // Writes a tar of `src` (a folder named "src") to `out`, run from src's parent.
    std::vector<std::string> (*argv)(const fs::path& src, const fs::path& out);
};

// The format is pasted into the script as the name of a tarfile constant, so it must be spelled
// exactly as Python has it. The two paths travel as sys.argv[1] and sys.argv[2] instead, which
// spares them any quoting inside the Python source.
std::vector<std::string> python_tar(const char* format, const fs::path& src, const fs::path& out) {
    return {"python3", "-c",
            std::string("import tarfile,sys\nwith tarfile.open(sys.argv[1],'w',format=tarfile.") + format +
                ") as t: t.add(sys.argv[2], arcname='src')",
            out.string(), src.string()};
}

// Row 1 is the tar that each compressor past the first two is tried on, so keep the GNU format
// there. The ustar rows turn very long paths off because that header has only a 100-byte name and
// a 155-byte prefix to hold a path. Rows that pack "." give names starting with "./", while the
// others start with "src/", so both spellings reach the reader.
const Maker MAKERS[] = {
    {"gnu-ustar-dot", false, [](const fs::path& src, const fs::path& out) -> std::vector<std::string> {
         return {"tar", "--format=ustar", "-cf", out.string(), "-C", src.string(), "."};
     }},
    {"gnu-gnu-dot", true, [](const fs::path& src, const fs::path& out) -> std::vector<std::string> {
         return {"tar", "--format=gnu", "-cf", out.string(), "-C", src.string(), "."};
     }},
    {"gnu-pax", true, [](const fs::path& src, const fs::path& out) -> std::vector<std::string> {
         return {"tar", "--format=pax", "-cf", out.string(), "-C", src.parent_path().string(), "src"};
     }},
    {"bsdtar", true, [](const fs::path& src, const fs::path& out) -> std::vector<std::string> {
         return {"bsdtar", "-cf", out.string(), "-C", src.string(), "."};
     }},
    {"python-ustar", false, [](const fs::path& src, const fs::path& out) { return python_tar("USTAR_FORMAT", src, out); }},
    {"python-gnu", true, [](const fs::path& src, const fs::path& out) { return python_tar("GNU_FORMAT", src, out); }},
    {"python-pax", true, [](const fs::path& src, const fs::path& out) { return python_tar("PAX_FORMAT", src, out); }},
};

struct Compressor {
    const char* name;
    const char* extension;
    const char* tool;  // compresses stdin to stdout with "-c"
    ArchiveFormat format;
    bool concatenated;  // the tar cut in two, each half compressed on its own, then joined
};

// Rows 0 and 1 are paired with every maker and the rest only with maker row 1, so a new row
// belongs at the end. A row without a tool is copied as it is, which is why its pointer is null.
const Compressor COMPRESSORS[] = {
    {"plain", ".tar", nullptr, ArchiveFormat::Tar, false},
    {"gzip", ".tar.gz", "gzip", ArchiveFormat::TarGz, false},
    {"gzip-members", ".tgz", "gzip", ArchiveFormat::TarGz, true},
    {"bzip2", ".tar.bz2", "bzip2", ArchiveFormat::TarBz2, false},
    {"bzip2-streams", ".tar.bz2", "bzip2", ArchiveFormat::TarBz2, true},
    {"xz", ".tar.xz", "xz", ArchiveFormat::TarXz, false},
    {"xz-streams", ".tar.xz", "xz", ArchiveFormat::TarXz, true},
    {"zstd", ".tar.zst", "zstd", ArchiveFormat::TarZst, false},
    {"zstd-frames", ".tar.zst", "zstd", ArchiveFormat::TarZst, true},
};

// Returns the path of the wrapped archive in `dir`, named by the row's extension. The source tar
// is left in place. Paths go into the shell line between single quotes, so they must not contain
// one themselves.
fs::path compress(const fs::path& tar, const Compressor& c, const fs::path& dir) {
    const fs::path out = dir / (std::string("archive") + c.extension);
    if (!c.tool) {
        fs::copy_file(tar, out);
        return out;
    }
    const std::string t = tar.string(), o = out.string();
    std::string line;
    if (c.concatenated) {
        // Cut at an odd offset, inside a member's data.
        const auto size = fs::file_size(tar);
        const auto cut = std::to_string(size / 3 + 7);
        // head takes a byte count but tail's "+N" is the 1-based position of the first byte to
        // print, hence 7 in one and 8 in the other. For a 10240-byte tar, head gives bytes 1 to
        // 3420 and tail starts at 3421, so none is lost or doubled. The second half must be
        // appended with ">>", after the first has been written.
        line = "head -c " + cut + " '" + t + "' | " + c.tool + " -c > '" + o + "' && tail -c +" +
               std::to_string(size / 3 + 8) + " '" + t + "' | " + c.tool + " -c >> '" + o + "'";
    } else {
        line = std::string(c.tool) + " -c < '" + t + "' > '" + o + "'";
    }
    auto r = run_shell(line);
    EXPECT_EQ(r.status, 0) << r.output;
    return out;
}

// The reference is extracted from the same wrapped archive, so GNU tar has to undo the compression
// too. An ASSERT here leaves only this helper, not the calling test.
void expect_reads_like_gnu_tar(const fs::path& archive_path, ArchiveFormat want_format, const fs::path& work) {
    const fs::path ref = work / "ref", ours = work / "ours";
    fs::create_directories(ref);
    run_ok({"tar", "-xf", archive_path.string(), "-C", ref.string()});

    CancelFlag cancel{false};
    auto archive = open_archive(archive_path, std::nullopt, cancel);
    ASSERT_TRUE(archive) << archive.error().display();
    EXPECT_EQ((*std::get<std::unique_ptr<TarArchive>>(archive->value)).format, want_format);

    // Every file GNU tar extracted is listed with its size.
    const auto entries = list_entries(*archive);
    const auto ref_tree = tree_contents(ref);
    std::size_t files = 0;
    for (const auto& e : entries) {
        std::string name = e.name;
        while (name.starts_with("./")) name.erase(0, 2);
        // Folders are skipped before the lookup, since the "./" member of a tar made from "." has
        // become an empty name by now.
        if (e.is_dir) continue;
        ++files;
        auto it = ref_tree.find(name);
        ASSERT_NE(it, ref_tree.end()) << name;
        EXPECT_EQ(e.size, it->second.size()) << name;
        EXPECT_TRUE(e.mtime.has_value()) << name;
    }
    // Without a minimum count, an empty listing would pass the loop above with nothing checked.
    EXPECT_GE(files, 6u);

    NullProgress progress;
    auto done = extract_all(*archive, ours, ExtractOptions{}, OverwritePolicy::Overwrite, progress, cancel);
    ASSERT_TRUE(done) << done.error().display();
    expect_same_tree(tree_contents(ours), ref_tree);
    EXPECT_TRUE(test_archive(*archive, progress, cancel).value().empty());
}

// The pair holds an index into MAKERS and then an index into COMPRESSORS.
class ReadPeerTar : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(ReadPeerTar, ListsAndExtractsLikeGnuTar) {
    const Maker& maker = MAKERS[std::get<0>(GetParam())];
    const Compressor& comp = COMPRESSORS[std::get<1>(GetParam())];
    if (std::string(maker.name) == "bsdtar" && !have_program("bsdtar")) GTEST_SKIP() << "bsdtar missing";
    ScratchDir dir;
    make_tree(dir / "src", maker.very_long_paths);
    const fs::path tar = dir / "made.tar";
    run_ok(maker.argv(dir / "src", tar), dir.path());
    const fs::path archive = compress(tar, comp, dir.path());
    expect_reads_like_gnu_tar(archive, comp.format, dir.path());
}

// Every peer plain and gzipped; every compressor over GNU tar's own format.
std::vector<std::tuple<int, int>> cases() {
    std::vector<std::tuple<int, int>> out;
    for (int m = 0; m < static_cast<int>(std::size(MAKERS)); ++m) {
        out.emplace_back(m, 0);
        out.emplace_back(m, 1);
    }
    for (int c = 2; c < static_cast<int>(std::size(COMPRESSORS)); ++c) out.emplace_back(1, c);
    return out;
}

// GoogleTest allows no hyphen in a parameter name, so "gnu-gnu-dot" with "xz-streams" becomes
// "gnu_gnu_dot_xz_streams". The names must also stay unique within the suite.
INSTANTIATE_TEST_SUITE_P(Peers, ReadPeerTar, ::testing::ValuesIn(cases()), [](const auto& info) {
    std::string n = std::string(MAKERS[std::get<0>(info.param)].name) + "_" + COMPRESSORS[std::get<1>(info.param)].name;
    for (auto& ch : n)
        if (ch == '-') ch = '_';
    return n;
});


// Nothing is trimmed, so a line of three spaces survives as a name. Text after the last newline is
// dropped, which means the output must end with one for its last line to count.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// A member named "   " between two others, as python's tarfile writes it: GNU tar, bsdtar and
// python list all three, and so does qvtool; its test reads on to the end (a tape cut inside the
// last member fails), and extraction writes all three, as GNU tar does.
TEST(PeerTarNames, ABlankNameIsAMemberLikeAnyOther) {
    if (!have_program("bsdtar")) GTEST_SKIP() << "bsdtar is missing";
    ScratchDir dir;
    const fs::path tar = dir / "blank.tar";
    run_ok({"python3", "-c",
            "import io, sys, tarfile\n"
            "with tarfile.open(sys.argv[1], 'w', format=tarfile.USTAR_FORMAT) as t:\n"
            "    for name, data in (('a', b'A'), ('   ', b'B'), ('c', b'C')):\n"
            "        info = tarfile.TarInfo(name); info.size = len(data); t.addfile(info, io.BytesIO(data))\n",
            tar.string()});
    const std::vector<std::string> names{"a", "   ", "c"};
    const std::vector<std::vector<std::string>> peers{
        {"tar", "tf", tar.string()},
        {"bsdtar", "tf", tar.string()},
        {"python3", "-c", "import sys, tarfile\nprint('\\n'.join(tarfile.open(sys.argv[1]).getnames()))", tar.string()},
    };
    for (const auto& peer : peers) {
        const auto listed = run_command(peer);
        ASSERT_EQ(listed.status, 0) << listed.output;
        EXPECT_EQ(lines_of(listed.output), names) << peer[0];
    }

    const auto qvtool = [](std::vector<std::string> args) {
        args.insert(args.begin(), qvtool_path().string());
        return run_command(args);
    };
    const auto list = qvtool({"list", tar.string()});
    ASSERT_EQ(list.status, 0) << list.output;
    std::vector<std::string> listed;
    // The name is taken as whatever follows the last tab. If a line has no tab, npos + 1 wraps to
    // 0 and the whole line is kept.
    for (const std::string& line : lines_of(list.output)) listed.push_back(line.substr(line.rfind('\t') + 1));
    EXPECT_EQ(listed, names);
    const auto tested = qvtool({"test", tar.string()});
    EXPECT_EQ(tested.status, 0) << tested.output;

    // The tape cut after the last member's header: its data is missing.
    std::vector<std::uint8_t> cut = read_bytes(tar);
    // Each member takes one header block and one data block. The third header therefore fills
    // bytes 2048 to 2559, and a cut at 2560 keeps it whole while removing the "C" that it
    // announces.
    cut.resize(5 * 512);
    write_file(dir / "cut.tar", cut);
    const auto cut_test = qvtool({"test", (dir / "cut.tar").string()});
    EXPECT_EQ(cut_test.status, 1) << cut_test.output;
    EXPECT_TRUE(cut_test.output.starts_with("c\n")) << cut_test.output;  // the failed member's name

    const auto extracted = qvtool({"extract", tar.string(), (dir / "out").string()});
    EXPECT_EQ(extracted.status, 0) << extracted.output;
    // The literal map pins the exact names and contents; the later comparison with GNU tar's tree
    // shows that the peer agrees.
    EXPECT_EQ(tree_contents(dir / "out"), (std::map<std::string, std::string>{{"a", "A"}, {"   ", "B"}, {"c", "C"}}));
    // tar's -C needs a folder that already exists, whereas qvtool is given a destination that has
    // not been created.
    fs::create_directories(dir / "peer");
    ASSERT_EQ(run_command({"tar", "xf", tar.string(), "-C", (dir / "peer").string()}).status, 0);
    EXPECT_EQ(tree_contents(dir / "out"), tree_contents(dir / "peer"));
}

}  // namespace
}  // namespace qv::tar::test
