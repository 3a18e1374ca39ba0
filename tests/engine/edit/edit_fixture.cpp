/*
 * Builds small archives of one fixed tree with several tools and checks, after an edit, that the
 * engine and other programs still read them alike. archive_kinds pairs each format with a maker
 * function; make_archive writes the tree, runs the maker and probes the result. A test then edits
 * that archive, applies the same change to its Tree, and hands both to verify_archive, which
 * compares listings, extractions and comments. leftovers reports stray work folders against a
 * file-wide baseline that IsolatedTemp fills and clears, so that object has to exist before the
 * edit runs.
 */
#include "edit_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "engine/archive/archive_ops.h"
#include "engine/archive/create.h"
#include "engine/archive/extract.h"
#include "engine/edit/edit_names.h"
#include "platform/temp_root.h"
#include "support/test_support.h"

namespace qv::edit::test_fixture {

namespace {

using test::run_command;

// ASSERT_EQ returns from this helper alone. The caller carries on after a failure, so calls to it
// stand last in their functions.
void must(const test::CommandResult& r, const std::string& what) {
    ASSERT_EQ(r.status, 0) << what << ":\n" << r.output;
}

// zip runs inside src and is given ".", so entry names are relative to the tree. A relative `out`
// would be resolved against src too.
void peer_zip(const fs::path& src, const fs::path& out) { must(run_command({"zip", "-q", "-r", out.string(), "."}, src), "zip"); }

// The options are captured by value because the returned function outlives this call.
std::function<void(const fs::path&, const fs::path&)> engine(CreateOptions options) {
    return [options](const fs::path& src, const fs::path& out) {
        NullProgress progress;
        CancelFlag cancel{false};
        // The three top items are listed one by one: passing src itself would store everything
        // below a folder named src.
        const std::vector<InputSpec> inputs = {{src / "docs", std::nullopt}, {src / "top.txt", std::nullopt},
                                               {src / "empty", std::nullopt}};
        auto made = create_archive(out, inputs, options, progress, cancel);
        ASSERT_TRUE(made) << made.error().display();
    };
}

void engine_zip(const fs::path& src, const fs::path& out) {
    NullProgress progress;
    CancelFlag cancel{false};
    CreateOptions options;
    options.format = ArchiveFormat::Zip;
    // archive_kinds repeats this text as the comment it expects of "zip-engine"; change both
    // together.
    options.comment = "made by the engine";
    const std::vector<InputSpec> inputs = {{src / "docs", std::nullopt}, {src / "top.txt", std::nullopt},
                                           {src / "empty", std::nullopt}};
    auto made = create_archive(out, inputs, options, progress, cancel);
    ASSERT_TRUE(made) << made.error().display();
}

std::function<void(const fs::path&, const fs::path&)> seven_zip(std::vector<std::string> switches) {
    return [switches](const fs::path& src, const fs::path& out) {
        std::vector<std::string> argv = {"7zz", "a", "-bd", "-y", out.string()};
        argv.insert(argv.end(), switches.begin(), switches.end());
        argv.push_back(".");
        must(run_command(argv, src), "7zz a");
    };
}

// Naming the three items after -C keeps the "./" prefix out of the entry names, which "." would
// bring in.
void peer_tar_gz(const fs::path& src, const fs::path& out) {
    must(run_command({"tar", "-czf", out.string(), "-C", src.string(), "docs", "top.txt", "empty"}), "tar");
}

// The switch is passed for kinds without a password as well, so that 7zz does not stop to ask for
// one.
std::string password_switch(const std::optional<std::string>& password) { return "-p" + password.value_or(""); }

}  // namespace

// The engine makers and peer_tar_gz name docs, top.txt and empty by hand, and verify_archive
// searches a listing for top.txt, so a new or renamed top item has to be changed there too.
Tree sample_tree() {
    return {{"docs", "<dir>"},
            {"docs/a.txt", "alpha " + test::random_text(3000, 7)},
            {"docs/sub", "<dir>"},
            {"docs/sub/b.txt", "beta\n"},
            {"top.txt", "top " + std::string(5000, 't')},
            {"empty", "<dir>"}};
}

void move_subtree(Tree& tree, const std::string& from, const std::string& to) {
    // Moved items are gathered apart from the tree. Moving docs to docs/old in place would insert
    // keys that match the prefix again and be visited again by the loop.
    Tree moved;
    for (auto it = tree.begin(); it != tree.end();) {
        // The added "/" keeps a neighbour such as docs2 out of a move of docs.
        if (it->first == from || it->first.starts_with(from + "/")) {
            // Moving docs to papers turns docs/sub/b.txt into papers plus "/sub/b.txt"; for docs
            // itself the remainder is empty and the key is papers.
            moved[to + it->first.substr(from.size())] = it->second;
            it = tree.erase(it);
        } else {
            ++it;
        }
    }
    // merge does not overwrite: where a target name is already in the tree, the content that was
    // there stays.
    tree.merge(moved);
}

void write_tree(const fs::path& root, const Tree& tree) {
    // The map's order puts docs before docs/a.txt, so a folder is made before the files in it.
    for (const auto& [name, content] : tree) {
        if (content == "<dir>") fs::create_directories(root / name);
        else test::write_file(root / name, content);
    }
}

// Each password is written twice, once for the maker and once in the field the checks open the
// archive with; the two must agree. A trailing true sets hidden_names and belongs to the kinds
// made with an encrypted header.
std::vector<ArchiveKind> archive_kinds() {
    return {
        {"zip-peer", ArchiveFormat::Zip, std::nullopt, std::nullopt, peer_zip},
        {"zip-engine", ArchiveFormat::Zip, std::nullopt, "made by the engine", engine_zip},
        {"zip-aes", ArchiveFormat::Zip, "Secret-1", std::nullopt,
         seven_zip({"-tzip", "-pSecret-1", "-mem=AES256"})},
        {"7z-plain", ArchiveFormat::SevenZ, std::nullopt, std::nullopt, seven_zip({"-t7z", "-ms=off"})},
        {"7z-solid", ArchiveFormat::SevenZ, std::nullopt, std::nullopt, seven_zip({"-t7z", "-ms=on"})},
        {"7z-encrypted", ArchiveFormat::SevenZ, "Secret-2", std::nullopt, seven_zip({"-t7z", "-pSecret-2", "-mhe=off"})},
        {"7z-encrypted-header", ArchiveFormat::SevenZ, "Secret-3", std::nullopt,
         seven_zip({"-t7z", "-pSecret-3", "-mhe=on"}), true},
        {"7z-engine-solid-encrypted-header", ArchiveFormat::SevenZ, "Secret-4", std::nullopt,
         engine({.password = "Secret-4", .solid = true, .encrypt_header = true, .format = ArchiveFormat::SevenZ}),
         true},
        {"tar-gz", ArchiveFormat::TarGz, std::nullopt, std::nullopt, peer_tar_gz},
        {"tar-gz-engine", ArchiveFormat::TarGz, std::nullopt, std::nullopt, engine({.format = ArchiveFormat::TarGz})},
    };
}

void PrintTo(const ArchiveKind& kind, std::ostream* out) { *out << kind.name; }

std::string archive_file_name(const ArchiveKind& kind) {
    return "sample" + std::string(format_extension(kind.format));
}

fs::path make_archive(const ArchiveKind& kind, const fs::path& dir) {
    const fs::path src = dir / "src";
    write_tree(src, sample_tree());
    const fs::path out = dir / archive_file_name(kind);
    kind.make(src, out);
    // The source goes away before the archive is handed out, so later content can come only from
    // the archive.
    fs::remove_all(src);
    CancelFlag cancel{false};
    auto opened = open_archive(out, kind.password, cancel);
    // Only Unsupported gives the empty path. Any other failure to open is recorded as a test
    // failure below, and the path is still returned.
    if (!opened && opened.error().kind == ErrorKind::Unsupported) return {};
    EXPECT_TRUE(opened) << opened.error().display();
    return out;
}

std::map<std::string, std::uint64_t> index_by_name(const fs::path& archive, const std::optional<std::string>& password) {
    CancelFlag cancel{false};
    auto opened = open_archive(archive, password, cancel);
    EXPECT_TRUE(opened) << opened.error().display();
    std::map<std::string, std::uint64_t> names;
    if (!opened) return names;
    const auto entries = list_entries(*opened);
    // emplace keeps the first index of a repeated name, so with d/x.txt stored at 1 and 4 the map
    // gives 1. A folder x/ and a file x share one key.
    for (std::uint64_t i = 0; i < entries.size(); ++i) names.emplace(std::string(trimmed_name(entries[i].name)), i);
    return names;
}

// The archive is opened afresh on each call, and the index holds for that state of the file only;
// ask again after an edit. A missing name records a failure and gives the largest 64-bit value,
// not 0, which would be a real entry.
std::uint64_t index_of(const fs::path& archive, const std::optional<std::string>& password, const std::string& name) {
    const auto names = index_by_name(archive, password);
    auto it = names.find(name);
    EXPECT_NE(it, names.end()) << name << " not in " << archive;
    return it == names.end() ? ~0ULL : it->second;
}

void verify_archive(const fs::path& archive, const ArchiveKind& kind, const Tree& expected,
                    const std::optional<std::string>& expected_comment) {
    SCOPED_TRACE(kind.name);
    CancelFlag cancel{false};
    NullProgress progress;

    // The engine's own view: every name once, each known to the tree, every file present.
    {
        auto opened = open_archive(archive, kind.password, cancel);
        ASSERT_TRUE(opened) << opened.error().display();
        EXPECT_EQ(archive_format(*opened), kind.format);
        std::set<std::string> names;
        for (const Entry& e : list_entries(*opened)) {
            const std::string name(trimmed_name(e.name));
            EXPECT_TRUE(names.insert(name).second) << "twice: " << name;
            EXPECT_TRUE(expected.contains(name)) << "unexpected entry: " << name;
            // 7z stores an empty file without a data stream, so nothing of it is encrypted.
            if (kind.password && !e.is_dir && e.size > 0) {
                EXPECT_TRUE(e.encrypted) << "not encrypted: " << name;
            }
        }
        // A folder need not have an entry of its own here; the comparison of extracted trees below
        // still requires it on disk.
        for (const auto& [name, content] : expected) {
            if (content != "<dir>") {
                EXPECT_TRUE(names.contains(name)) << "missing: " << name;
            }
        }
        if (kind.format == ArchiveFormat::Zip) {
            EXPECT_EQ(archive_comment(*opened), expected_comment.value_or(""));
        }

        test::ScratchDir out;
        auto done = extract_all(*opened, out.path(), ExtractOptions{.limits = {}, .dest = out.path()},
                                OverwritePolicy::Overwrite, progress, cancel);
        // Stops here on failure, since comparing a half-extracted tree would only add noise. The
        // caller still continues after this function returns.
        ASSERT_TRUE(done) << done.error().display();
        EXPECT_EQ(test::tree_contents(out.path()), expected);
    }
    // Names the original hid stay hidden from the engine and from 7zz without the password;
    // names in the clear stay readable without one.
    if (kind.format == ArchiveFormat::SevenZ) {
        auto plain = open_archive(archive, std::nullopt, cancel);
        EXPECT_EQ(plain.has_value(), !kind.hidden_names) << "names hidden or shown after a rewrite";
        // A wrong password is given so that 7zz does not prompt. With names in the clear the
        // result of this listing is not checked.
        auto listed = run_command({"7zz", "l", "-bd", "-pwrong", archive.string()});
        if (kind.hidden_names) {
            EXPECT_NE(listed.status, 0) << listed.output;
            EXPECT_EQ(listed.output.find("top.txt"), std::string::npos) << listed.output;
        }
    }

    // The peers' view.
    const std::string pw = password_switch(kind.password);
    // For a tar.gz, 7zz tests the gzip layer, whose single member is the tar; the entries
    // themselves are checked by the tar extraction below.
    auto tested = run_command({"7zz", "t", "-bd", pw, archive.string()});
    EXPECT_EQ(tested.status, 0) << tested.output;
    test::ScratchDir peer;
    if (kind.format == ArchiveFormat::TarGz) {
        auto x = run_command({"tar", "-xzf", archive.string(), "-C", peer.path().string()});
        ASSERT_EQ(x.status, 0) << x.output;
    } else {
        auto x = run_command({"7zz", "x", "-bd", "-y", pw, "-o" + peer.path().string(), archive.string()});
        ASSERT_EQ(x.status, 0) << x.output;
    }
    EXPECT_EQ(test::tree_contents(peer.path()), expected);

    if (kind.format != ArchiveFormat::Zip) return;
    std::vector<std::string> unzip = {"unzip", "-t", "-qq"};
    if (kind.password) unzip.insert(unzip.end(), {"-P", *kind.password});
    unzip.push_back(archive.string());
    if (!kind.password) {  // unzip knows no WinZip AES
        auto u = run_command(unzip);
        EXPECT_EQ(u.status, 0) << u.output;
    }
    // Python's zipfile: the names, the CRCs (where it can decrypt) and the comment.
    const char* script = R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = sorted(n.rstrip('/') for n in z.namelist())
print('\n'.join(names))
print('comment=' + z.comment.decode('utf-8'))
enc = any(i.flag_bits & 1 for i in z.infolist())
print('bad=' + str(None if enc else z.testzip()))
)";
    auto py = run_command({"python3", "-c", script, archive.string()});
    ASSERT_EQ(py.status, 0) << py.output;
    std::istringstream lines(py.output);
    std::string line;
    std::set<std::string> py_names;
    std::string comment, bad;
    // The script's output is told apart by line prefix, 8 characters for "comment=" and 4 for
    // "bad=". This holds while the comment is a single line and no entry name begins with either
    // prefix.
    while (std::getline(lines, line)) {
        if (line.starts_with("comment=")) comment = line.substr(8);
        else if (line.starts_with("bad=")) bad = line.substr(4);
        else py_names.insert(line);
    }
    EXPECT_EQ(comment, expected_comment.value_or(""));
    // testzip returns None when no member is bad. The script prints None for an encrypted archive
    // without reading it, so there only names and comment are tested.
    EXPECT_EQ(bad, "None");
    // Checks one direction only, that python sees no unknown name; missing files are caught by the
    // engine's listing and the extractions above.
    for (const auto& name : py_names) EXPECT_TRUE(expected.contains(name)) << "python sees " << name;
}

namespace {

// What the private root held when the isolation began: a process that ran other tests first keeps
// the root it had (it is computed once), and other programs' folders there are not ours.
std::set<std::string> g_baseline;

std::set<std::string> staging_folders() {
    std::set<std::string> found;
    // Without a private root the set is simply empty, and leftovers then reports only what lies
    // beside the archive.
    if (auto root = platform::private_temp_root()) {
        for (const auto& e : fs::directory_iterator(*root)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("quarvel-edit-") || name.starts_with("quarvel-opsdir-")) found.insert(name);
        }
    }
    return found;
}

}  // namespace

std::set<std::string> leftovers(const fs::path& archive) {
    std::set<std::string> found;
    for (const auto& name : staging_folders())
        if (!g_baseline.contains(name)) found.insert(name);
    // No baseline applies here: any matching name beside the archive counts. `archive` needs a
    // folder part, because iterating an empty parent path throws.
    for (const auto& e : fs::directory_iterator(archive.parent_path())) {
        const std::string name = e.path().filename().string();
        if (name.find(".qvrewrite-") != std::string::npos || name.find(".quarvel-create-") != std::string::npos)
            found.insert(name);
    }
    return found;
}

IsolatedTemp::IsolatedTemp(const fs::path& dir) {
    // Copied into a string because setenv may invalidate the pointer getenv returned. An unset
    // TMPDIR leaves saved_ empty, and the destructor then unsets it again.
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
    // Comes after setenv on purpose: looking up the root first could settle it on the old TMPDIR
    // for the whole process.
    g_baseline = staging_folders();
}

IsolatedTemp::~IsolatedTemp() {
    if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    // The baseline is shared by the whole file, so two of these objects must not overlap: the
    // first to end would clear the other's baseline, and leftovers would then count folders that
    // were there before.
    g_baseline.clear();
}

}  // namespace qv::edit::test_fixture
