// Extraction of encrypted entries that fails for want of the right password, then runs again with
// it under the same overwrite policy: the first try leaves no file behind (the folders an entry
// goes into may be made, as the archive's own folder entries are).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "support/test_support.h"

namespace qv {
namespace {

using test::ScratchDir;
namespace fs = std::filesystem;

struct Sample {
    const char* what;
    const char* archive;  // file name in the scratch folder
    const char* make;     // shell line that makes it from the folder "in"
    bool plain_first = false;  // a plain about.txt stored before the encrypted files, notes/ among them
};

// The files below `root` and their contents.
std::map<std::string, std::string> files_below(const fs::path& root) {
    auto tree = test::tree_contents(root);
    std::erase_if(tree, [](const auto& item) { return item.second == "<dir>"; });
    return tree;
}

// A small entry first, then one larger than the writer's buffer. A plain file before them would be
// written by the first try: the password is checked before it.
const Sample SAMPLES[] = {
    {"ZipCrypto", "zc.zip", "cd in && zip -qr -P right ../zc.zip secret.txt big/data.bin"},
    {"WinZip AES", "aes.zip", "cd in && 7zz a -bd -bso0 -tzip -mem=AES256 -pright ../aes.zip secret.txt big/data.bin"},
    {"7z AES", "enc.7z", "cd in && 7zz a -bd -bso0 -ms=off -pright ../enc.7z secret.txt big/data.bin"},
    {"ZipCrypto after a plain file", "zc-mixed.zip",
     "cd in && zip -q ../zc-mixed.zip about.txt && zip -qr -P right ../zc-mixed.zip secret.txt big/data.bin notes", true},
    {"WinZip AES after a plain file", "aes-mixed.zip",
     "cd in && 7zz a -bd -bso0 -tzip ../aes-mixed.zip about.txt && "
     "7zz a -bd -bso0 -tzip -mem=AES256 -pright ../aes-mixed.zip secret.txt big/data.bin notes", true},
    {"7z AES after a plain file", "enc-mixed.7z",
     "cd in && 7zz a -bd -bso0 ../enc-mixed.7z about.txt && "
     "7zz a -bd -bso0 -ms=off -pright ../enc-mixed.7z secret.txt big/data.bin notes", true},
};

TEST(EncryptedExtract, RetryWithThePasswordFindsTheFolderAsItWas) {
    if (!test::have_program("zip") || !test::have_program("7zz")) GTEST_SKIP() << "needs zip and 7zz";
    ScratchDir dir;
    test::write_file(dir / "in" / "secret.txt", "the secret text\n");
    test::write_file(dir / "in" / "big" / "data.bin", test::random_text(3 << 20, 7));
    test::write_file(dir / "in" / "about.txt", "not secret\n");
    // More encrypted files for the password to be checked against: a wrong one passes a single
    // ZipCrypto check byte once in 256 tries.
    for (const char* name : {"notes/one.txt", "notes/two.txt"}) test::write_file(dir / "in" / name, name);
    for (const Sample& sample : SAMPLES) ASSERT_EQ(test::run_shell(sample.make, dir.path()).status, 0) << sample.what;

    const std::vector<std::optional<std::string>> first_passwords = {std::nullopt, std::string("wrong")};
    const OverwritePolicy policies[] = {OverwritePolicy::Skip, OverwritePolicy::Rename, OverwritePolicy::Overwrite};
    int case_number = 0;
    for (const Sample& sample : SAMPLES) {
        for (const auto& first_password : first_passwords) {
            for (const OverwritePolicy policy : policies) {
                const std::string what = fmt::format("{}, password {}, policy {}", sample.what,
                                                     first_password.value_or("none"), static_cast<int>(policy));
                const fs::path out = dir / ("out" + std::to_string(++case_number));
                test::write_file(out / "there-before.txt", "kept");
                const auto before = files_below(out);

                CancelFlag cancel{false};
                auto archive = open_archive(dir / sample.archive, first_password, cancel);
                ASSERT_TRUE(archive) << what << ": " << archive.error().display();
                NullProgress progress;
                auto refused = extract_all(*archive, out, {}, policy, progress, cancel);
                ASSERT_FALSE(refused) << what;
                EXPECT_EQ(refused.error().kind,
                          first_password ? ErrorKind::WrongPassword : ErrorKind::PasswordRequired)
                    << what << ": " << refused.error().display();
                EXPECT_EQ(files_below(out), before) << what;

                set_password(*archive, std::string("right"));
                auto retried = extract_all(*archive, out, {}, policy, progress, cancel);
                ASSERT_TRUE(retried) << what << ": " << retried.error().display();
                auto want = before;
                want["secret.txt"] = "the secret text\n";
                want["big/data.bin"] = test::read_file(dir / "in" / "big" / "data.bin");
                if (sample.plain_first) {
                    want["about.txt"] = "not secret\n";
                    for (const char* name : {"notes/one.txt", "notes/two.txt"}) want[name] = name;
                }
                EXPECT_TRUE(files_below(out) == want) << what;
            }
        }
    }
}

// A 7z of plain files and one encrypted file, extracted with a wrong password: the password is
// found wrong before any file is written, so a file of the same name stays as it was even under
// Overwrite; the right password then writes them all.
TEST(EncryptedExtract, MixedSevenZWithAWrongPasswordWritesNothing) {
    if (!test::have_program("7zz")) GTEST_SKIP() << "needs 7zz";
    ScratchDir dir;
    test::write_file(dir / "in" / "p1.txt", "plain one\n");
    test::write_file(dir / "in" / "z.txt", "plain z\n");
    test::write_file(dir / "in" / "e.txt", test::random_text(3000, 3));
    // 7zz encrypts a whole call: the encrypted file goes in by a second call, in a block of its own.
    const auto made = test::run_shell(
        "cd in && 7zz a -bd -bso0 ../m.7z p1.txt z.txt && 7zz a -bd -bso0 -pright ../m.7z e.txt", dir.path());
    ASSERT_EQ(made.status, 0) << made.output;
    const fs::path out = dir / "out";
    test::write_file(out / "z.txt", "mine");
    auto qvtool = [&](const char* password) {
        return test::run_command({test::qvtool_path().string(), "extract", (dir / "m.7z").string(), out.string(),
                                  "-p", password, "--policy", "overwrite"});
    };
    const auto wrong = qvtool("wrong");
    EXPECT_NE(wrong.status, 0) << wrong.output;
    EXPECT_EQ(test::tree_contents(out), (std::map<std::string, std::string>{{"z.txt", "mine"}}));
    const auto right = qvtool("right");
    ASSERT_EQ(right.status, 0) << right.output;
    EXPECT_EQ(test::tree_contents(out), (std::map<std::string, std::string>{
                                            {"e.txt", test::read_file(dir / "in" / "e.txt")},
                                            {"p1.txt", "plain one\n"},
                                            {"z.txt", "plain z\n"}}));
}

// With the right password, the encrypted block that the password check decodes is the one the
// extraction writes from: each block of the archive is decoded once (the decoder's debug lines
// name each block it decodes), and the tree is 7zz's.
TEST(EncryptedExtract, MixedSevenZWithTheRightPasswordDecodesEachBlockOnce) {
    if (!test::have_program("7zz")) GTEST_SKIP() << "needs 7zz";
    ScratchDir dir;
    test::write_file(dir / "in" / "p1.txt", "plain one\n");
    test::write_file(dir / "in" / "z.txt", "plain z\n");
    test::write_file(dir / "in" / "e.txt", test::random_text(3000, 3));
    test::write_file(dir / "in" / "f.txt", "secret f\n");
    // Headers in the clear, so that every block decoded is one of the archive's two.
    const auto made = test::run_shell("cd in && 7zz a -bd -bso0 -mhc=off ../m.7z p1.txt z.txt && "
                                      "7zz a -bd -bso0 -mhc=off -pright ../m.7z e.txt f.txt",
                                      dir.path());
    ASSERT_EQ(made.status, 0) << made.output;
    const auto run = test::run_command({"env", "QV_DEBUG=", test::qvtool_path().string(), "extract",
                                        (dir / "m.7z").string(), (dir / "out").string(), "-p", "right"});
    ASSERT_EQ(run.status, 0) << run.output;
    std::map<std::string, int> decodes;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("DBG fi=")) ++decodes[line.substr(0, line.find(' ', 4))];
    EXPECT_EQ(decodes, (std::map<std::string, int>{{"DBG fi=0", 1}, {"DBG fi=1", 1}})) << run.output;
    ASSERT_EQ(test::run_command({"7zz", "x", "-y", "-pright", "-o" + (dir / "peer").string(), (dir / "m.7z").string()})
                  .status,
              0);
    EXPECT_EQ(test::tree_contents(dir / "out"), test::tree_contents(dir / "peer"));
}

}  // namespace
}  // namespace qv
