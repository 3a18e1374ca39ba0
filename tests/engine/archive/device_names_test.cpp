// CON, PRN, AUX and NUL name devices only on Windows: here they are ordinary files (a Linux source
// tree holds drivers/…/aux.c), written as the peer tools write them.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// The names cover a device name with an extension, without one, in mixed case and inside a folder.
// The ZIP and tar hold file entries only, so the extractor must make the parent folders itself.
// 7zz runs inside src, hence the "../" in its output path, and check=True turns its failure into a
// failure of the script.
constexpr const char* MAKE_ARCHIVES = R"PY(
import os, subprocess, tarfile, zipfile
names = ["drivers/char/aux.c", "con.txt", "dir/NUL", "Aux", "prn.h", "after.txt"]
for n in names:
    os.makedirs(os.path.dirname("src/" + n) or "src", exist_ok=True)
    open("src/" + n, "w").write("data of " + n + "\n")
with zipfile.ZipFile("names.zip", "w") as z:
    for n in names: z.write("src/" + n, n)
with tarfile.open("names.tar", "w", format=tarfile.GNU_FORMAT) as t:
    for n in names: t.add("src/" + n, n)
subprocess.run(["7zz", "a", "-bd", "-bso0", "../names.7z", "drivers", "con.txt", "dir", "Aux", "prn.h", "after.txt"],
               cwd="src", check=True)
)PY";

// Each archive is unpacked once by a peer and once by qvtool, and the two trees must be equal.
TEST(DeviceNames, AreOrdinaryFilesAsThePeersWriteThem) {
    for (const char* peer : {"unzip", "bsdtar", "7zz"})
        if (!test::have_program(peer)) GTEST_SKIP() << peer << " is missing";
    ScratchDir dir;
    ASSERT_EQ(test::run_command({"python3", "-c", MAKE_ARCHIVES}, dir.path()).status, 0);
    const struct {
        const char* archive;
        // Must match the folder named in the peer command, which is relative and therefore run
        // from the scratch folder.
        const char* peer_dir;
        std::vector<std::string> peer;
    } rows[] = {
        {"names.zip", "peer-zip", {"unzip", "-q", "names.zip", "-d", "peer-zip"}},
        {"names.tar", "peer-tar", {"bsdtar", "-xf", "names.tar", "-C", "peer-tar"}},
        {"names.7z", "peer-7z", {"7zz", "x", "-bd", "-bso0", "names.7z", "-opeer-7z"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.archive);
        const fs::path peer_dir = dir / row.peer_dir;
        // Made beforehand because bsdtar does not create the folder given with -C.
        fs::create_directories(peer_dir);
        ASSERT_EQ(test::run_command(row.peer, dir.path()).status, 0);
        const fs::path ours = dir / (std::string("ours-") + row.archive);
        const auto run =
            test::run_command({test::qvtool_path().string(), "extract", (dir / row.archive).string(), ours.string()});
        EXPECT_EQ(run.status, 0) << run.output;
        const auto got = test::tree_contents(ours);
        EXPECT_EQ(got, test::tree_contents(peer_dir));
        // What follows the device names in the archive is written too.
        EXPECT_EQ(got.count("after.txt"), 1u);
        // Two trees that both lacked a file would still compare equal, so its presence is checked
        // separately.
        EXPECT_EQ(got.count("drivers/char/aux.c"), 1u);
    }
}

}  // namespace
}  // namespace qv
