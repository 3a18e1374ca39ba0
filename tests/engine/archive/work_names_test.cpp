// The program's work names beside the user's files, through qvtool: what killed runs left is
// removed only when it is exactly what the program makes, so the user's own look-alikes and an
// archive's look-alike entries stay, and a hard link onto a name that already is its file leaves no
// third, hidden name.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

using test::qvtool;

// Runs a python script in `dir` that makes a fixture.
void python(const std::string& script, const fs::path& dir) {
    const auto made = test::run_command({"python3", "-c", script}, dir);
    ASSERT_EQ(made.status, 0) << made.output;
}

TEST(WorkNames, TheUsersLookAlikesSurviveExtractionAndCreate) {
    if (!test::have_program("python3")) GTEST_SKIP() << "needs python3";
    struct Row {
        std::string why;
        std::string operation;  // extract (a.zip holds big.bin) or create (backup.zip)
        std::string name;       // the user's item beside the target
        bool folder;
    };
    const Row rows[] = {
        {"a folder under a partial file's name", "extract", ".big.bin.quarvel-extract-0123456789ABCDEF.tmp", true},
        {"a file under a name the program does not make", "extract", ".big.bin.quarvel-extract-0123456789abcdef.tmp",
         false},
        {"a folder with a folder in it under a staging folder's name", "create",
         ".backup.zip.quarvel-create-00112233445566AA.tmp", true},
        {"a file under a staging folder's name", "create", ".backup.zip.quarvel-create-00112233445566AA.tmp", false},
        {"a file under a name the program does not make", "create", ".backup.zip.qvrewrite-a1b2c3d4e5f60718.tmp",
         false},
    };
    ScratchDir dir;
    python("import zipfile\n"
           "with zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
           "    z.writestr('big.bin', bytes(3 << 20))\n",
           dir.path());
    test::write_file(dir / "in.txt", "input");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why + ": " + row.name);
        const fs::path out = dir / "out";
        fs::remove_all(out);
        const fs::path item = out / row.name;
        if (row.folder) test::write_file(item / "docs" / "p1.jpg", "photo");
        else test::write_file(item, "mine");
        const auto before = test::tree_contents(out);
        test::age_tree(out);
        const auto run = row.operation == "extract"
                             ? qvtool({"extract", (dir / "a.zip").string(), out.string()})
                             : qvtool({"create", (out / "backup.zip").string(), (dir / "in.txt").string()});
        ASSERT_EQ(run.status, 0) << run.output;
        auto after = test::tree_contents(out);
        after.erase(row.operation == "extract" ? "big.bin" : "backup.zip");
        EXPECT_EQ(after, before);
    }
}

// The user's items under every name the program makes beside the user's files, however old: no
// command takes them, since no record of a run names them. The inputs of a create and of a
// conversion lie inside such folders, and an archive's entry of such a name, extracted earlier,
// stays when a later run extracts its neighbour.
TEST(WorkNames, LookAlikesOfEveryWorkNameSurviveEveryCommand) {
    for (const char* peer : {"python3", "bsdtar"})
        if (!test::have_program(peer)) GTEST_SKIP() << "needs " << peer;
    ScratchDir dir;
    const fs::path w = dir / "w";
    const std::string hex = "0123456789ABCDEF";
    // The user's items, and the archive's look-alike entry as an earlier extraction left it.
    const std::map<std::string, std::string> look_alikes = {
        {".big.bin.quarvel-extract-" + hex + ".tmp", "mine"},
        {".big.bin.quarvel-link-" + hex + ".tmp/big.bin", "mine"},
        {".new.zip.quarvel-create-" + hex + ".tmp/f.txt", "only copy"},
        {".new.zip.qvrewrite-" + hex + ".tmp", "mine"},
        {".s.bin.quarvel-split-" + hex + ".tmp/s.bin.001", "mine"},
        {".s.bin.001.quarvel-split-" + hex + ".tmp", "mine"},
        {".quarvel-bsdtar-" + hex + ".tmp/photos/p1.jpg", "photo"},
        {".x.quarvel-extract-" + hex + ".tmp", "data of the look-alike entry"},
    };
    for (const auto& [name, bytes] : look_alikes) test::write_file(w / name, bytes);
    python("import zipfile, random\n"
           "with zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
           "    z.writestr('big.bin', bytes((1 << 20) + 1))\n"
           "    z.writestr('x', 'data of x')\n"
           "    z.writestr('.x.quarvel-extract-" + hex + ".tmp', 'data of the look-alike entry')\n"
           "with open('w/s.bin', 'wb') as f:\n"
           "    f.write(random.Random(64).randbytes(5000))\n",
           dir.path());
    fs::create_directories(w / (".c.7z.quarvel-create-" + hex + ".tmp"));
    fs::copy_file(dir / "a.zip", w / (".c.7z.quarvel-create-" + hex + ".tmp") / "in.zip");
    test::write_file(dir / "iso" / "big.bin", "iso member");
    ASSERT_EQ(test::run_command({"bsdtar", "--format", "iso9660", "-cf", "../a.iso", "big.bin"}, dir / "iso").status, 0);

    // The hidden items of the folder, a large file by its length and a digest of its bytes.
    const auto hidden = [&] {
        std::map<std::string, std::string> items;
        for (const auto& [name, bytes] : test::tree_contents(w))
            if (name.front() == '.')
                items[name] = bytes.size() < 100 ? bytes
                                                 : fmt::format("{} bytes, {:x}", bytes.size(), std::hash<std::string>{}(bytes));
        return items;
    };
    const std::vector<std::vector<std::string>> commands = {
        {"extract", (dir / "a.zip").string(), w.string(), "--policy", "overwrite"},
        {"extract", (dir / "a.zip").string(), w.string(), "--policy", "overwrite"},
        {"extract", (dir / "a.zip").string(), w.string(), "--policy", "overwrite", "--entries", "1"},
        {"extract", (dir / "a.iso").string(), w.string(), "--policy", "overwrite"},
        {"convert", (w / (".c.7z.quarvel-create-" + hex + ".tmp") / "in.zip").string(), (w / "c.7z").string()},
        {"convert", (dir / "a.zip").string(), (w / "new.zip").string()},
        {"create", (w / "new.zip").string(), (w / (".new.zip.quarvel-create-" + hex + ".tmp") / "f.txt").string()},
        {"split", (w / "s.bin").string(), "2000"},
    };
    for (const auto& command : commands) {
        std::string shown;
        for (const auto& arg : command) shown += " " + arg;
        SCOPED_TRACE("qvtool" + shown);
        test::age_tree(w);
        const auto before = hidden();
        const auto run = qvtool(command);
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(hidden(), before);
    }
}

TEST(WorkNames, AnArchivesLookAlikeEntriesAreExtracted) {
    if (!test::have_program("python3")) GTEST_SKIP() << "needs python3";
    struct Row {
        std::string why;
        std::vector<std::string> members;  // in archive order; a name ending in '/' is a folder
    };
    const Row rows[] = {
        {"a folder under a partial file's name", {".x.quarvel-extract-0123456789abcdef.tmp/notes.txt", "x"}},
        {"a file under a partial file's name, before its entry",
         {".x.quarvel-extract-0123456789ABCDEF.tmp", "x"}},
        {"a file under a partial file's name, after its entry", {"x", ".x.quarvel-extract-0123456789ABCDEF.tmp"}},
        {"a folder under a link's working folder's name", {".x.quarvel-link-0123456789ABCDEF.tmp/notes.txt", "x"}},
    };
    // Every archive made by one script: old entries, as an archive's are, so the time gives them
    // away to no rule.
    ScratchDir dir;
    std::string archives;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        archives += "(" + std::to_string(i) + ", [";
        for (const auto& m : rows[i].members) archives += "'" + m + "',";
        archives += "]),";
    }
    python("import tarfile, zipfile, io\n"
           "for i, members in [" + archives + "]:\n"
           "    with tarfile.open(f'{i}.tar', 'w') as t:\n"
           "        for m in members:\n"
           "            data = ('data of ' + m).encode()\n"
           "            info = tarfile.TarInfo(m)\n"
           "            info.size, info.mtime, info.mode = len(data), 1577836800, 0o600\n"
           "            t.addfile(info, io.BytesIO(data))\n"
           "    with zipfile.ZipFile(f'{i}.zip', 'w') as z:\n"
           "        for m in members:\n"
           "            z.writestr(zipfile.ZipInfo(m, (2020, 1, 1, 0, 0, 0)), 'data of ' + m)\n",
           dir.path());
    for (const std::string format : {"tar", "zip"}) {
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            const Row& row = rows[i];
            SCOPED_TRACE(format + ", " + row.why);
            const fs::path out = dir / ("out-" + format + std::to_string(i));
            const auto run = qvtool({"extract", (dir / (std::to_string(i) + "." + format)).string(), out.string()});
            ASSERT_EQ(run.status, 0) << run.output;
            std::map<std::string, std::string> want;
            for (const auto& m : row.members) {
                want[m] = "data of " + m;
                if (const auto slash = m.find('/'); slash != std::string::npos) want[m.substr(0, slash)] = "<dir>";
            }
            EXPECT_EQ(test::tree_contents(out), want);
        }
    }
}

TEST(WorkNames, AHardLinkOntoANameThatIsAlreadyItsFileLeavesNoHiddenName) {
    if (!test::have_program("python3")) GTEST_SKIP() << "needs python3";
    struct Row {
        std::string why;
        std::vector<std::pair<std::string, std::string>> members;  // name, and the member a hard link names
        std::map<std::string, std::string> files;                   // what the folder holds afterwards
    };
    const Row rows[] = {
        {"a link given twice, as appended archives have it", {{"f", ""}, {"h", "f"}, {"h", "f"}},
         {{"f", "data"}, {"h", "data"}}},
        {"a link to itself", {{"h", ""}, {"h", "h"}}, {{"h", "data"}}},
        {"links both ways", {{"a", ""}, {"b", "a"}, {"a", "b"}}, {{"a", "data"}, {"b", "data"}}},
    };
    ScratchDir dir;
    std::string archives;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        archives += "(" + std::to_string(i) + ", [";
        for (const auto& [name, target] : rows[i].members) archives += "('" + name + "', '" + target + "'),";
        archives += "]),";
    }
    python("import tarfile, io\n"
           "for i, members in [" + archives + "]:\n"
           "    with tarfile.open(f'{i}.tar', 'w') as t:\n"
           "        for name, target in members:\n"
           "            info = tarfile.TarInfo(name)\n"
           "            if target:\n"
           "                info.type, info.linkname = tarfile.LNKTYPE, target\n"
           "                t.addfile(info)\n"
           "            else:\n"
           "                info.size = 4\n"
           "                t.addfile(info, io.BytesIO(b'data'))\n",
           dir.path());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].why);
        for (const std::string policy : {"overwrite", "skip"}) {
            SCOPED_TRACE(policy);
            const fs::path out = dir / ("out-" + policy + std::to_string(i));
            const auto run = qvtool({"extract", (dir / (std::to_string(i) + ".tar")).string(), out.string(), "--policy", policy});
            ASSERT_EQ(run.status, 0) << run.output;
            EXPECT_EQ(test::tree_contents(out), rows[i].files);
        }
    }
}

}  // namespace
}  // namespace qv
