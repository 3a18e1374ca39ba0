/*
 * Makes the test archives once per process: the first call to fixture_dir() writes a source tree,
 * packs it with whichever of gcab, xorriso and 7zz is installed, and adds RAR files from the
 * generator. fixture() then only joins a name to that directory, so its path may name an archive
 * whose tool was absent; plain_fixtures() filters on existence. The other helpers open an archive
 * through the engine or extract it with bsdtar itself, which gives tests two results to compare.
 */
#include "engine/systar/bsdtar_fixtures.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/archive/archive_ops.h"
#include "engine/systar/rar_fixture.h"
#include "platform/file.h"

namespace qv::test {

namespace {

// The listing tests expect these sizes: 6, 5000, 3 and 6 bytes. The RAR members in build() repeat
// the same data, random_text(5000, 7) included, so change both together.
void make_source_tree(const fs::path& src) {
    write_file(src / "a.txt", "hello\n");
    write_file(src / "sub" / "b.txt", random_text(5000, 7));
    write_file(src / "中文.txt", "zh\n");
    write_file(src / "sp ace.txt", "spaced");
    (void)platform::set_file_times(src / "a.txt", platform::filetime_from_unix(1614834367));  // 2021-03-04 05:06:07
}

// ASSERT_EQ needs a void function, which build() is not. A failure returns from here alone, so
// build() goes on to the later archives.
void must(const CommandResult& r, const std::string& what) { ASSERT_EQ(r.status, 0) << what << "\n" << r.output; }

std::unique_ptr<ScratchDir> build() {
    auto dir = std::make_unique<ScratchDir>();
    const fs::path src = *dir / "src";
    make_source_tree(src);
    if (have_program("gcab")) {
        // Only files are named, no folder, so the CAB listings have no entry for sub. The names
        // are relative to src, which run_command gets below.
        const std::vector<std::string> files = {"a.txt", "sub/b.txt", "中文.txt", "sp ace.txt"};
        std::vector<std::string> stored = {"gcab", "-c", (*dir / "stored.cab").string()};
        std::vector<std::string> mszip = {"gcab", "-c", "-z", (*dir / "mszip.cab").string()};
        stored.insert(stored.end(), files.begin(), files.end());
        mszip.insert(mszip.end(), files.begin(), files.end());
        must(run_command(stored, src), "gcab");
        must(run_command(mszip, src), "gcab -z");
    }
    if (have_program("xorriso")) {
        // A second tree, so that the links stay out of the CAB and WIM sources.
        const fs::path iso_src = *dir / "iso-src";
        make_source_tree(iso_src);
        fs::create_symlink("a.txt", iso_src / "link");
        fs::create_hard_link(iso_src / "a.txt", iso_src / "hard.txt");
        must(run_command({"xorriso", "-outdev", (*dir / "tree.iso").string(), "-joliet", "on", "-rockridge", "on",
                          "-map", iso_src.string(), "/"}),
             "xorriso");
    }
    if (have_program("7zz")) must(run_command({"7zz", "a", "-twim", (*dir / "tree.wim").string(), src.string()}), "7zz");

    const std::vector<RarMember> plain = {
        {.name = "a.txt", .data = "hello\n"},
        {.name = "sub", .folder = true},
        {.name = "sub/b.txt", .data = random_text(5000, 7)},
        {.name = "中文.txt", .data = "zh\n"},
        {.name = "sp ace.txt", .data = "spaced"},
    };
    write_file(*dir / "plain4.rar", make_rar4(plain));
    write_file(*dir / "plain5.rar", make_rar5(plain));
    write_file(*dir / "secret4.rar", make_rar4(mixed_rar_members(), {.comment = true}));
    write_file(*dir / "secret5.rar", make_rar5(mixed_rar_members()));
    write_file(*dir / "headers4.rar", make_rar4(mixed_rar_members(), {.headers_encrypted = true}));
    write_file(*dir / "headers5.rar", make_rar5(mixed_rar_members(), {.headers_encrypted = true}));
    RarMember gbk{.name = "\xD6\xD0\xCE\xC4.txt", .data = "gbk name"};  // 中文.txt in GBK
    gbk.utf8_name = false;
    write_file(*dir / "gbk4.rar", make_rar4({gbk, {.name = "a.txt", .data = "hello\n"}}));
    return dir;
}

}  // namespace

bool have_bsdtar_peers() { return have_program("bsdtar"); }

// The static makes build() run once, inside the first test that asks. Its failures are reported
// there, and later callers get the directory as it was left.
const std::filesystem::path& fixture_dir() {
    static std::unique_ptr<ScratchDir> dir = build();
    return dir->path();
}

std::filesystem::path fixture(const std::string& name) { return fixture_dir() / name; }

std::vector<BsdtarFixture> plain_fixtures() {
    std::vector<BsdtarFixture> out;
    for (const char* name : {"stored.cab", "mszip.cab", "tree.iso", "plain4.rar", "plain5.rar"})
        if (fs::exists(fixture(name))) out.push_back({name, fixture(name)});
    return out;
}

std::vector<RarMember> mixed_rar_members() {
    return {
        {.name = "plain1.txt", .data = "hello one"},
        {.name = "secret.txt", .data = "top secret", .encrypted = true},
        {.name = "dir", .folder = true},
        {.name = "dir/plain2.txt", .data = "hello two"},
        {.name = "secret2.bin", .data = std::string(3000, 'z'), .encrypted = true},
    };
}

void bsdtar_extract_reference(const std::filesystem::path& archive, const std::filesystem::path& dest) {
    // bsdtar changes into the -C folder before extracting, so the folder has to exist first.
    fs::create_directories(dest);
    const auto r = run_command({"env", "LC_ALL=C.UTF-8", "bsdtar", "-xf", archive.string(), "-C", dest.string()});
    ASSERT_EQ(r.status, 0) << r.output;
}

std::map<std::string, std::string> without_links(std::map<std::string, std::string> tree) {
    std::erase_if(tree, [](const auto& item) { return item.second.starts_with("<link>"); });
    return tree;
}

std::optional<OpenArchive> open_fixture(const std::filesystem::path& path) {
    CancelFlag cancel{false};
    auto archive = open_archive(path, std::nullopt, cancel);
    if (!archive) {
        ADD_FAILURE() << path << ": " << archive.error().display();
        return std::nullopt;
    }
    // OpenArchive holds a unique_ptr, so it can be moved out but not copied.
    return std::move(*archive);
}

// std::get throws std::bad_variant_access if another back end opened the file. The reference lasts
// only as long as the value inside archive.
systar::BsdtarArchive& bsdtar_of(OpenArchive& archive) {
    return *std::get<std::unique_ptr<systar::BsdtarArchive>>(archive.value);
}

}  // namespace qv::test
