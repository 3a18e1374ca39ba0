// The archive commands driven by JSON messages on archives made at test time by python's zipfile,
// zip, 7zz and qvtool: open and close, extraction, conflicts, testing, hashing, comments, name
// encodings, comparison, cancellation and the error codes the page acts on.
#include <gtest/gtest.h>

#include <atomic>

#include <thread>

#include <fmt/format.h>

#include "app/bridge/dispatch.h"
#include "app/bridge/recording_host.h"
#include "app/bridge/session.h"
#include "engine/core/settings.h"
#include "engine/archive/volumes.h"

namespace qv::test {
namespace {

using json = nlohmann::json;

// Writes a ZIP with python's zipfile: `files` maps names to contents ("<dir>" makes a folder).
void make_zip(const fs::path& out, const std::vector<std::pair<std::string, std::string>>& files,
              const std::string& comment = "", const char* compression = "ZIP_DEFLATED") {
    // An array of pairs, unlike an object, keeps the entries in order and allows a name twice, as
    // the comparison test needs. Starting from json::array() matters for an archive with no files:
    // a null value would be written as null, which the script cannot loop over.
    json members = json::array();
    for (const auto& [name, data] : files) members.push_back({name, data});
    const fs::path spec_file = fs::path(out.string() + ".json");
    write_file(spec_file, members.dump());
    // The compression name is filled in twice, because an entry passed as a ZipInfo starts out as
    // stored whatever ZipFile was given. The fixed time is the one the listing test expects. A
    // folder gets Unix mode 040755 in the upper half of its attributes and the DOS folder bit 0x10
    // in the lower half.
    const std::string script = fmt::format(
        "import json,sys,zipfile\n"
        "members=json.load(open(sys.argv[2],encoding='utf-8'))\n"
        "with zipfile.ZipFile(sys.argv[1],'w',zipfile.{}) as z:\n"
        "  z.comment=sys.argv[3].encode('utf-8')\n"
        "  for n,d in members:\n"
        "    i=zipfile.ZipInfo(n,(2024,3,5,14,7,58)); i.compress_type=zipfile.{}\n"
        "    if d=='<dir>': i.compress_type=zipfile.ZIP_STORED; i.external_attr=(0o40755<<16)|0x10\n"
        "    z.writestr(i, b'' if d=='<dir>' else d.encode('latin-1'))\n",
        compression, compression);
    const auto result = run_command({"python3", "-c", script, out.string(), spec_file.string(), comment});
    ASSERT_EQ(result.status, 0) << result.output;
    fs::remove(spec_file);
}

// Keeps each byte of the random text below 0x80, so 0xC8 becomes 0x48. Higher bytes could form
// invalid UTF-8, on which json's dump throws, or sequences that shrink when the script encodes the
// text as latin-1.
std::string bytes_text(std::size_t size, std::uint32_t seed) {
    std::string text = random_text(size, seed);
    for (char& ch : text) ch = static_cast<char>(static_cast<unsigned char>(ch) & 0x7F);  // latin-1 safe
    return text;
}

// Each test gets its own host and scratch folder. Commands go through `host`, whose run gives back
// the reply as JSON: `ok` with a `result`, or `ok` false with a `code` and a `message`. The open
// archive is state of the bridge's session, so a command works on whatever was last opened with
// success.
class BridgeArchive : public ::testing::Test {
protected:
    RecordingHost host;
    ScratchDir dir;

    json open(const fs::path& path, std::optional<std::string> password = {}) {
        json args = {{"path", path.string()}};
        if (password) args["password"] = *password;
        return host.run("open", args);
    }
    // Checks a failed reply. The message is compared in full, but only when one is given. Each
    // call also checks that the error did not close the session.
    void expect_error(const json& done, std::uint32_t code, const std::string& message = {}) {
        ASSERT_TRUE(done.is_object());
        EXPECT_EQ(done["ok"], false) << done.dump();
        EXPECT_EQ(done["code"], code) << done.dump();
        EXPECT_EQ(done["session_closed"], false);
        if (!message.empty()) {
            EXPECT_EQ(done["message"], message);
        }
    }
    // Tests rely on the order of the entries: 0 is the folder, 1 is a.txt with 5 bytes, 2 is b.txt
    // with 11 and 3 is the empty file. All of them sit under one top folder.
    fs::path sample_zip() {
        const fs::path zip = dir / "sample.zip";
        make_zip(zip, {{"top/", "<dir>"}, {"top/a.txt", "alpha"}, {"top/b.txt", "bravo bravo"}, {"top/empty", ""}});
        return zip;
    }
};

TEST_F(BridgeArchive, OpenListsEntriesAndCloseDropsTheSession) {
    const fs::path zip = sample_zip();
    const json done = open(zip);
    ASSERT_EQ(done["ok"], true) << done.dump();
    const json& result = done["result"];
    EXPECT_EQ(result["format"], "zip");
    EXPECT_EQ(result["isVolume"], false);
    EXPECT_EQ(result["path"], zip.string());
    EXPECT_EQ(result["size"], fs::file_size(zip));
    ASSERT_EQ(result["entries"].size(), 4u);
    EXPECT_EQ(result["entries"][0]["name"], "top");
    EXPECT_EQ(result["entries"][0]["isDir"], true);
    EXPECT_EQ(result["entries"][1]["name"], "top/a.txt");
    EXPECT_EQ(result["entries"][1]["size"], 5);
    // The stored time is 14:07:58; the seconds are cut off, not rounded up to 14:08.
    EXPECT_EQ(result["entries"][1]["mtime"], "2024-03-05 14:07");
    EXPECT_EQ(result["entries"][1]["method"], "Deflate");
    EXPECT_EQ(result["entries"][1]["crc32"].get<std::string>().size(), 8u);
    EXPECT_EQ(load_recent(host.settings_files()).front(), zip.string());

    // Closing twice is no error: the second close, with nothing open, gives the same answer. The
    // smart_dest call in between shows that the session is really gone.
    EXPECT_EQ(host.run("close")["result"]["closed"], true);
    expect_error(host.run("smart_dest"), 1, "参数错误: 尚未打开归档");
    EXPECT_EQ(host.run("close")["result"]["closed"], true);
}

TEST_F(BridgeArchive, OpenFailuresAnswerTheirCodesAndKeepThePreviousSession) {
    const fs::path zip = sample_zip();
    ASSERT_EQ(open(zip)["ok"], true);
    write_file(dir / "note.bin", random_text(4096, 3));
    const fs::path secret = dir / "secret.zip";
    write_file(dir / "s.txt", "hidden text");
    ASSERT_EQ(run_command({"zip", "-q", "-j", "-P", "pw", secret.string(), (dir / "s.txt").string()}).status, 0);

    expect_error(open(dir / "note.bin"), 10);
    // zip's traditional encryption needs the password only when an entry is read.
    ASSERT_EQ(open(secret, "wrong")["ok"], true);
    expect_error(host.run("hash", {{"index", 0}}), 2);
    // Opening secret.zip replaced the session, so the sample is opened again; it is the one that
    // must outlive the failures below.
    ASSERT_EQ(open(zip)["ok"], true);

    const fs::path seven = dir / "enc.7z";
    // -mhe=on encrypts the list of names too, so unlike the ZIP above this archive cannot even be
    // opened without the right password.
    ASSERT_EQ(run_command({"7zz", "a", "-bd", "-y", "-pkey", "-mhe=on", seven.string(), (dir / "s.txt").string()}).status, 0);
    expect_error(open(seven), 2);
    expect_error(open(seven, "nope"), 2);
    expect_error(open(dir / "missing.zip"), 1);
    // A folder (also one named like an archive) is said to be a folder.
    fs::create_directories(dir / "照片.zip");
    expect_error(open(dir / "照片.zip"), 1, (dir / "照片.zip").string() + ": 是文件夹，不是压缩包");
    // The first archive is still open and usable.
    EXPECT_EQ(host.run("smart_dest")["ok"], true);
    EXPECT_EQ(host.run("hash", {{"index", 1}})["ok"], true);
    EXPECT_EQ(open(seven, "key")["result"]["format"], "7z");
}

TEST_F(BridgeArchive, VolumeSetIsJoinedAndItsTemporaryFileGoesWithClose) {
    const fs::path zip = dir / "set.zip";
    // Stored entries make the size predictable: about 5,200 bytes with headers, which pieces of
    // 2,048 bytes cut into three.
    make_zip(zip, {{"big.bin", bytes_text(5000, 9)}, {"small.txt", "s"}}, "", "ZIP_STORED");
    const auto whole = fs::file_size(zip);
    ASSERT_EQ(run_command({qvtool_path().string(), "split", zip.string(), "2048"}).status, 0);
    const fs::path first = dir / "set.zip.001";
    ASSERT_TRUE(fs::exists(dir / "set.zip.003"));

    const json done = open(first);
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["result"]["isVolume"], true);
    // The reply describes the set as the user sees it, with the path of the first piece and the
    // size of the whole archive, while the session itself reads a joined temporary file.
    EXPECT_EQ(done["result"]["path"], first.string());
    EXPECT_EQ(done["result"]["size"], whole);
    EXPECT_TRUE(bridge::session_is_joined());
    const fs::path joined = bridge::session_snapshot()->path;
    EXPECT_TRUE(fs::exists(joined));
    EXPECT_NE(joined, first);
    // The proposal comes from the piece the user chose.
    EXPECT_EQ(host.run("smart_dest")["result"]["path"], (dir / "set.zip").string());
    EXPECT_EQ(host.run("close")["result"]["closed"], true);
    EXPECT_FALSE(fs::exists(joined));

    // With .002 gone and .003 still there the set has a gap. Only part of the message is looked
    // for, in the last event recorded.
    fs::rename(dir / "set.zip.002", dir / "elsewhere");
    expect_error(open(first), 1);
    EXPECT_NE(host.events().back()["message"].get<std::string>().find("缺少分片: "), std::string::npos);
}

TEST_F(BridgeArchive, ExtractWritesWhatUnzipWrites) {
    const fs::path zip = dir / "names.zip";
    make_zip(zip, {{"docs/", "<dir>"}, {"docs/read me.txt", "hello"}, {"data.bin", bytes_text(300000, 4)}});
    ASSERT_EQ(open(zip)["ok"], true);
    const fs::path ours = dir / "ours";
    const json done = host.run("extract", {{"dest", ours.string()}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["result"]["dest"], ours.string());
    // The folder entry comes first in the archive, but `first` names the first file.
    EXPECT_EQ(done["result"]["first"], (ours / "docs/read me.txt").string());
    const fs::path theirs = dir / "theirs";
    ASSERT_EQ(run_command({"unzip", "-q", zip.string(), "-d", theirs.string()}).status, 0);
    EXPECT_EQ(tree_contents(ours), tree_contents(theirs));
    EXPECT_FALSE(host.progress_events().empty());
}

TEST_F(BridgeArchive, ExtractSelectionsPoliciesAndFirstPath) {
    ASSERT_EQ(open(sample_zip())["ok"], true);
    const fs::path out = dir / "out";
    struct Row {
        json args;
        json first;  // relative to out, or null
    };
    // Only folders: no first file.
    json done = host.run("extract", {{"dest", out.string()}, {"indices", {0}}});
    ASSERT_EQ(done["ok"], true);
    EXPECT_TRUE(done["result"]["first"].is_null());
    // [2, 2] extracts entry 2 twice; rename keeps both.
    done = host.run("extract", {{"dest", out.string()}, {"indices", {2, 2}}, {"policy", "rename"}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["result"]["first"], (out / "top/b.txt").string());
    EXPECT_EQ(read_file(out / "top/b (1).txt"), "bravo bravo");
    // "Rename" in another case overwrites.
    write_file(out / "top/a.txt", "old");
    ASSERT_EQ(host.run("extract", {{"dest", out.string()}, {"indices", {1}}, {"policy", "Rename"}})["ok"], true);
    EXPECT_EQ(read_file(out / "top/a.txt"), "alpha");
    EXPECT_FALSE(fs::exists(out / "top/a (1).txt"));
    // skip leaves the existing file.
    write_file(out / "top/a.txt", "mine");
    ASSERT_EQ(host.run("extract", {{"dest", out.string()}, {"indices", {1}}, {"policy", "skip"}})["ok"], true);
    EXPECT_EQ(read_file(out / "top/a.txt"), "mine");
    // An index past the end fails after the indices before it.
    const fs::path fresh = dir / "fresh";
    // The sample ends at entry 3. What was written before the failure stays, so a failed
    // extraction can leave a partial result behind.
    expect_error(host.run("extract", {{"dest", fresh.string()}, {"indices", {3, 9}}}), 1, "条目不存在: 索引 9");
    EXPECT_TRUE(fs::exists(fresh / "top/empty"));
    // An empty destination is refused instead of writing into the working folder.
    expect_error(host.run("extract", {{"dest", ""}}), 1, "参数错误: 缺少输出路径");
    expect_error(host.run("extract"), 1, "参数错误: 缺少输出路径");
}

// A destination typed as a relative path names a folder from the program's current folder, where
// a relative archive path from the command line is found too; the reply names it in full.
TEST_F(BridgeArchive, ARelativeDestinationIsTakenFromTheCurrentFolder) {
    ASSERT_EQ(open(sample_zip())["ok"], true);
    fs::create_directories(dir / "cwd");
    // The current folder belongs to the whole process. The destructor puts it back even when an
    // assertion leaves the test early, and it runs before the fixture's scratch folder object is
    // destroyed.
    struct Restore {
        fs::path folder = fs::current_path();
        ~Restore() { fs::current_path(folder); }
    } restore;
    fs::current_path(dir / "cwd");
    // The current folder is reported with links resolved, so the expected paths must start from
    // the resolved scratch folder as well.
    const fs::path base = fs::canonical(dir.path());
    const struct {
        const char* dest;
        fs::path folder;
    } rows[] = {{"./out", base / "cwd/out"}, {"../d2", base / "d2"}, {".", base / "cwd"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dest);
        // For the last row, cwd already holds `out` from the first, yet nothing collides, because
        // `top` is the only name the archive puts at its top level.
        const json conflicts = host.run("extract_conflicts", {{"dest", row.dest}});
        ASSERT_EQ(conflicts["ok"], true) << conflicts.dump();
        EXPECT_EQ(conflicts["result"]["count"], 0) << conflicts.dump();
        const json done = host.run("extract", {{"dest", row.dest}});
        ASSERT_EQ(done["ok"], true) << done.dump();
        EXPECT_EQ(done["result"]["dest"], row.folder.string());
        EXPECT_EQ(done["result"]["first"], (row.folder / "top/a.txt").string());
        EXPECT_EQ(read_file(row.folder / "top/b.txt"), "bravo bravo");
    }
}

TEST_F(BridgeArchive, ExtractErrorCodesForSecurityLimitsAndPasswords) {
    const fs::path evil = dir / "evil.zip";
    // Taken from the destination `e`, this name would land in the scratch folder itself, which is
    // where the check below looks for it.
    make_zip(evil, {{"../escape.txt", "x"}});
    ASSERT_EQ(open(evil)["ok"], true);
    expect_error(host.run("extract", {{"dest", (dir / "e").string()}}), 4);
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
    expect_error(host.run("extract_conflicts", {{"dest", (dir / "e").string()}}), 4);

    // Two letters at random pack about eight to one, past a ratio limit of 2 (the engine reports
    // the ratio check as a security block).
    std::string two_letters = bytes_text(2 << 20, 8);
    for (char& ch : two_letters) ch = (ch & 1) ? 'a' : 'b';
    const fs::path bomb = dir / "ratio.zip";
    make_zip(bomb, {{"ratio.bin", two_letters}});
    Settings settings;
    settings.max_ratio = 2;
    // The saved limit stays at 2 for the rest of this test; the 11-byte secret extracted below
    // does not exceed it.
    ASSERT_TRUE(save_settings(host.settings_files(), settings).has_value());
    ASSERT_EQ(open(bomb)["ok"], true);
    expect_error(host.run("extract", {{"dest", (dir / "z").string()}}), 4);

    const fs::path secret = dir / "secret.zip";
    write_file(dir / "s.txt", "hidden text");
    ASSERT_EQ(run_command({"zip", "-q", "-j", "-P", "pw", secret.string(), (dir / "s.txt").string()}).status, 0);
    ASSERT_EQ(open(secret)["ok"], true);
    expect_error(host.run("extract", {{"dest", (dir / "p").string()}}), 2);
    const json done = host.run("extract", {{"dest", (dir / "p").string()}, {"password", "pw"}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(read_file(dir / "p/s.txt"), "hidden text");
    // The archive keeps the password for later commands.
    EXPECT_EQ(host.run("hash")["ok"], true);
}

TEST_F(BridgeArchive, ExtractConflictsCountsAndSamples) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 20; ++i) files.emplace_back(fmt::format("f{:02}.txt", i), "x");
    files.emplace_back("sub/", "<dir>");
    const fs::path zip = dir / "many.zip";
    make_zip(zip, files);
    ASSERT_EQ(open(zip)["ok"], true);
    const fs::path out = dir / "out";
    EXPECT_EQ(host.run("extract_conflicts", {{"dest", out.string()}})["result"], json({{"count", 0}, {"samples", json::array()}}));
    ASSERT_EQ(host.run("extract", {{"dest", out.string()}})["ok"], true);
    // Indices that are not a list count as no selection, so the whole archive is checked. The
    // samples stop at eight names while the count goes on to 21.
    const json all = host.run("extract_conflicts", {{"dest", out.string()}, {"indices", "not a list"}})["result"];
    EXPECT_EQ(all["count"], 21);  // the existing folder counts too
    EXPECT_EQ(all["samples"], json({"f00.txt", "f01.txt", "f02.txt", "f03.txt", "f04.txt", "f05.txt", "f06.txt", "f07.txt"}));
    // Samples follow the order of the request: 20 is the folder and 3 is f03.txt. Index 99 is
    // passed over here, whereas extract answers with an error for an index past the end.
    const json some = host.run("extract_conflicts", {{"dest", out.string()}, {"indices", {20, 3, 99}}})["result"];
    EXPECT_EQ(some, json({{"count", 2}, {"samples", {"sub", "f03.txt"}}}));
}

TEST_F(BridgeArchive, SmartDestinationFollowsTheTopLevel) {
    ASSERT_EQ(open(sample_zip())["ok"], true);
    // Everything in the sample lies under `top`, so the proposal is the archive's own folder:
    // extracting there adds just one name.
    EXPECT_EQ(host.run("smart_dest")["result"]["path"], dir.path().string());
    const fs::path loose = dir / "loose.tar.gz";
    write_file(dir / "x.txt", "x");
    write_file(dir / "y.txt", "y");
    // tar runs inside the scratch folder so that the archive has two bare names at its top level.
    // These call for a folder of their own, named after the archive without .tar.gz.
    ASSERT_EQ(run_command({"tar", "czf", loose.string(), "x.txt", "y.txt"}, dir.path()).status, 0);
    ASSERT_EQ(open(loose)["ok"], true);
    EXPECT_EQ(host.run("smart_dest")["result"]["path"], (dir / "loose").string());
}

TEST_F(BridgeArchive, TestNamesDamagedEntriesAndReportsEachEntry) {
    const fs::path zip = dir / "t.zip";
    make_zip(zip, {{"good.txt", "fine"}, {"bad.txt", bytes_text(5000, 2)}, {"also.txt", "ok"}}, "", "ZIP_STORED");
    ASSERT_EQ(open(zip)["ok"], true);
    EXPECT_EQ(host.run("test")["result"], json({{"failed", json::array()}}));
    const auto progress = host.progress_events();
    // There is one event per entry. `done` counts the entries finished before the one named, so
    // the second event has 1 and not 2.
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[1], json({{"done", 1}, {"entry", "bad.txt"}, {"event", "progress"}, {"phase", "列举"}, {"total", 3}}));

    // Change one stored byte in the middle of bad.txt's data.
    std::vector<std::uint8_t> bytes = read_bytes(zip);
    const std::string all(bytes.begin(), bytes.end());
    // The first match is the name in the entry's local header. Its 7 characters are followed
    // directly by the 5,000 stored bytes, so adding 7 and 2,500 lands in the middle of them.
    const auto at = all.find("bad.txt") + 7 + 2500;
    // Flipping all eight bits guarantees a different value. As the entry is stored, only its
    // checksum can show the damage.
    bytes[at] ^= 0xFF;
    write_file(zip, bytes);
    ASSERT_EQ(open(zip)["ok"], true);
    EXPECT_EQ(host.run("test")["result"], json({{"failed", {"bad.txt"}}}));

    const fs::path empty = dir / "empty.zip";
    make_zip(empty, {});
    ASSERT_EQ(open(empty)["ok"], true);
    const auto before = host.progress_events().size();
    EXPECT_EQ(host.run("test")["result"], json({{"failed", json::array()}}));
    EXPECT_EQ(host.progress_events().size(), before);
}

TEST_F(BridgeArchive, TestOfAnEncryptedZipAsksForThePasswordAsExtractionDoes) {
    write_file(dir / "plain.txt", "open text");
    write_file(dir / "s1.txt", bytes_text(3000, 4));
    write_file(dir / "s2.txt", "second secret");
    struct Row {
        const char* cipher;
        std::vector<std::string> tool;
    };
    const fs::path crypto = dir / "zipcrypto.zip", aes = dir / "aes.zip";
    const Row rows[] = {
        {"ZipCrypto", {"zip", "-q", "-j", "-P", "pw", crypto.string()}},
        {"AES-256", {"7zz", "a", "-bd", "-tzip", "-mem=AES256", "-ppw", aes.string()}},
    };
    for (const Row& row : rows) {
        const fs::path zip = row.tool[0] == "zip" ? crypto : aes;
        std::vector<std::string> make = row.tool;
        for (const char* name : {"plain.txt", "s1.txt", "s2.txt"}) make.push_back((dir / name).string());
        ASSERT_EQ(run_command(make).status, 0) << row.cipher;
        // Both kinds encrypt the contents and leave the names readable, so opening works without a
        // password.
        ASSERT_EQ(open(zip)["ok"], true) << row.cipher;
        // No password, then a wrong one: the password question, never a list of damaged entries.
        expect_error(host.run("test"), 2);
        expect_error(host.run("test", {{"password", "nope"}}), 2);
        const json passed = host.run("test", {{"password", "pw"}});
        EXPECT_EQ(passed["result"], json({{"failed", json::array()}})) << row.cipher << passed.dump();
        // The archive keeps it, as after an extraction.
        EXPECT_EQ(host.run("test")["result"], json({{"failed", json::array()}})) << row.cipher;
    }

    // With the right password a damaged entry is still named as damaged.
    std::vector<std::uint8_t> bytes = read_bytes(crypto);
    const std::string all(bytes.begin(), bytes.end());
    // The offset skips the 6-character name and the 12-byte encryption header of ZipCrypto, then
    // goes 1,500 bytes further, which lands well inside the encrypted contents.
    bytes[all.find("s1.txt") + 6 + 12 + 1500] ^= 0xFF;
    write_file(crypto, bytes);
    ASSERT_EQ(open(crypto)["ok"], true);
    EXPECT_EQ(host.run("test", {{"password", "pw"}})["result"], json({{"failed", {"s1.txt"}}}));
}

TEST_F(BridgeArchive, HashReadsOneEntry) {
    const fs::path zip = sample_zip();
    ASSERT_EQ(open(zip)["ok"], true);
    const auto sha = [&](std::string_view text) {
        write_file(dir / "h", text);
        const auto result = run_command({"sha256sum", (dir / "h").string()});
        return result.output.substr(0, 64);
    };
    // An empty string stands for the expected error. A missing index, or one that is not a whole
    // number from 0 up, such as -1, 1.5 or a string, falls back to entry 0, the folder, which has
    // no hash. The empty file does have one, so its row is not an error.
    const std::pair<json, std::string> rows[] = {
        {json::object(), ""},              // entry 0 is the folder
        {{{"index", 1}}, sha("alpha")},
        {{{"index", -1}}, ""},
        {{{"index", 1.5}}, ""},
        {{{"index", "2"}}, ""},
        {{{"index", 3}}, sha("")},
    };
    for (const auto& [args, want] : rows) {
        SCOPED_TRACE(args.dump());
        const json done = host.run("hash", args);
        if (want.empty())
            expect_error(done, 1, "参数错误: 目录没有哈希");
        else
            EXPECT_EQ(done["result"], json({{"sha256", want}}));
    }
    // 4 is a valid number just past the last entry, so it does not fall back to 0 but is refused
    // by its index.
    expect_error(host.run("hash", {{"index", 4}}), 1, "条目不存在: 索引 4");
}

TEST_F(BridgeArchive, TwoHashesSentTogetherBothAnswer) {
    ASSERT_EQ(open(sample_zip())["ok"], true);
    // The worker is called directly, on two threads with different ids, so that the commands can
    // overlap; the replies are then picked out by id.
    std::thread one([&] { bridge::ipc_worker(501, "hash", json{{"index", 1}}); });
    std::thread two([&] { bridge::ipc_worker(502, "hash", json{{"index", 2}}); });
    one.join();
    two.join();
    EXPECT_EQ(host.wait_done(501)["ok"], true);
    EXPECT_EQ(host.wait_done(502)["ok"], true);
}

TEST_F(BridgeArchive, CommentsByFormat) {
    const fs::path with = dir / "c.zip";
    make_zip(with, {{"a", "a"}}, "注释 comment");
    ASSERT_EQ(open(with)["ok"], true);
    EXPECT_EQ(host.run("comment_get")["result"], json({{"comment", "注释 comment"}, {"isZip", true}}));
    ASSERT_EQ(open(sample_zip())["ok"], true);
    EXPECT_EQ(host.run("comment_get")["result"], json({{"comment", ""}, {"isZip", true}}));
    const fs::path seven = dir / "c.7z";
    write_file(dir / "x.txt", "x");
    ASSERT_EQ(run_command({"7zz", "a", "-bd", "-y", seven.string(), (dir / "x.txt").string()}).status, 0);
    ASSERT_EQ(open(seven)["ok"], true);
    // A 7z archive answers with an empty comment and no error, just as a ZIP without a comment
    // does; only isZip tells the two apart.
    EXPECT_EQ(host.run("comment_get")["result"], json({{"comment", ""}, {"isZip", false}}));
    expect_error(host.run("set_encoding", {{"encoding", "gbk"}}), 1, "不支持的压缩方式: 仅 ZIP 支持切换文件名编码");
}

TEST_F(BridgeArchive, SetEncodingDecodesNamesAgain) {
    const fs::path zip = dir / "cn.zip";
    make_zip(zip, {{"中文.txt", "x"}});  // zipfile flags non-ASCII names as UTF-8
    ASSERT_EQ(open(zip)["ok"], true);
    // An encoding chosen by hand wins over the UTF-8 flag: the same bytes read as GBK give another
    // name. Nothing is lost by it, since choosing utf-8 below brings the name back.
    const json gbk = host.run("set_encoding", {{"encoding", "gbk"}});
    ASSERT_EQ(gbk["ok"], true) << gbk.dump();
    EXPECT_EQ(gbk["result"]["encoding"], "gbk");
    EXPECT_NE(gbk["result"]["entries"][0]["name"], "中文.txt");
    EXPECT_EQ(host.run("extract_conflicts", {{"dest", dir.path().string()}})["ok"], true);
    const json utf8 = host.run("set_encoding", {{"encoding", "utf-8"}});
    EXPECT_EQ(utf8["result"]["entries"][0]["name"], "中文.txt");
    const json fallback = host.run("set_encoding", {{"encoding", ""}});
    EXPECT_EQ(fallback["result"]["encoding"], "auto");
    EXPECT_EQ(host.run("set_encoding", {{"encoding", "cp437"}})["result"]["encoding"], "cp437");
    // Encoding names are matched with their case: gbk is known, GBK is not.
    expect_error(host.run("set_encoding", {{"encoding", "GBK"}}), 1, "参数错误: 未知文件名编码: GBK");
}

TEST_F(BridgeArchive, CompareByNameSizeAndChecksum) {
    const fs::path a = dir / "a.zip";
    const fs::path b = dir / "b.zip";
    // The entries cover different rules: changed.txt keeps its size and differs by checksum alone,
    // A.txt and a.txt are different names, and twice.txt appears two times in the first archive.
    make_zip(a, {{"dir/", "<dir>"}, {"same.txt", "same"}, {"changed.txt", "one"}, {"grown.txt", "1"},
                 {"A.txt", "case"}, {"twice.txt", "first"}, {"twice.txt", "xx"}, {"onlyA.txt", "a"}});
    make_zip(b, {{"same.txt", "same"}, {"changed.txt", "two"}, {"grown.txt", "12"}, {"a.txt", "case"},
                 {"twice.txt", "xx"}, {"onlyB.txt", "b"}, {"other/", "<dir>"}});
    ASSERT_EQ(open(a)["ok"], true);
    const json done = host.run("compare", {{"path", b.string()}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    // Folders are left out and a repeated name counts once, so both sides have 6 files. For
    // twice.txt the later entry, xx, is the one compared, which makes it a match beside same.txt.
    // The totals add up on either side: 2 same, 2 changed and 2 found only there.
    EXPECT_EQ(done["result"], json({{"changed", {{{"name", "changed.txt"}, {"sizeA", 3}, {"sizeB", 3}},
                                                 {{"name", "grown.txt"}, {"sizeA", 1}, {"sizeB", 2}}}},
                                    {"changedCount", 2},
                                    {"countA", 6},
                                    {"countB", 6},
                                    {"onlyA", {"A.txt", "onlyA.txt"}},
                                    {"onlyACount", 2},
                                    {"onlyB", {"a.txt", "onlyB.txt"}},
                                    {"onlyBCount", 2},
                                    {"same", 2}}));
    const json self = host.run("compare", {{"path", a.string()}})["result"];
    EXPECT_EQ(self["same"], self["countA"]);
    EXPECT_EQ(self["changedCount"], 0);
    EXPECT_EQ(self["onlyACount"], 0);
    expect_error(host.run("compare"), 1);
    // The session is unchanged.
    EXPECT_EQ(bridge::session_snapshot()->path, a);
}

TEST_F(BridgeArchive, CompareListsAreCappedButCountsAreNot) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 2500; ++i) files.emplace_back(fmt::format("n{:04}", i), "");
    make_zip(dir / "big.zip", files);
    make_zip(dir / "none.zip", {{"other", "o"}});
    ASSERT_EQ(open(dir / "big.zip")["ok"], true);
    // None of the 2,500 names is in the other archive. The list stops at 2,000, from n0000 to
    // n1999, while the count stays complete.
    const json result = host.run("compare", {{"path", (dir / "none.zip").string()}})["result"];
    EXPECT_EQ(result["onlyACount"], 2500);
    ASSERT_EQ(result["onlyA"].size(), 2000u);
    EXPECT_EQ(result["onlyA"][0], "n0000");
    EXPECT_EQ(result["onlyA"][1999], "n1999");
}

TEST_F(BridgeArchive, CompareWithPasswordAndVolumeSets) {
    ASSERT_EQ(open(sample_zip())["ok"], true);
    write_file(dir / "s.txt", "hidden");
    const fs::path seven = dir / "enc.7z";
    ASSERT_EQ(run_command({"7zz", "a", "-bd", "-y", "-pk", "-mhe=on", seven.string(), (dir / "s.txt").string()}).status, 0);
    // The password question here concerns the other archive, and the password sent with compare is
    // used for that one; the open sample needs none.
    expect_error(host.run("compare", {{"path", seven.string()}}), 2);
    EXPECT_EQ(host.run("compare", {{"path", seven.string()}, {"password", "k"}})["result"]["onlyBCount"], 1);

    const fs::path set = dir / "vol.zip";
    // top/a.txt has the same text as in the sample but is stored where the sample's is deflated,
    // so a match shows that packed bytes are not what is compared. With the 4,000 bytes of padding
    // the archive fills three pieces of at most 1,500 bytes.
    make_zip(set, {{"top/a.txt", "alpha"}, {"pad.bin", bytes_text(4000, 1)}}, "", "ZIP_STORED");
    ASSERT_EQ(run_command({qvtool_path().string(), "split", set.string(), "1500"}).status, 0);
    const json joined = host.run("compare", {{"path", (dir / "vol.zip.001").string()}});
    ASSERT_EQ(joined["ok"], true) << joined.dump();
    EXPECT_EQ(joined["result"]["same"], 1);
    fs::remove(dir / "vol.zip.002");
    expect_error(host.run("compare", {{"path", (dir / "vol.zip.001").string()}}), 1);
}

TEST_F(BridgeArchive, CancelStopsAnExtractionAtItsFirstProgressEvent) {
    const fs::path zip = dir / "large.zip";
    make_zip(zip, {{"large.bin", bytes_text(8 << 20, 5)}}, "", "ZIP_STORED");
    ASSERT_EQ(open(zip)["ok"], true);
    bool sent = false;
    // Cancelling from inside the first progress event means the command is sure to be still
    // running, so the test does not depend on timing.
    host.on_event = [&](const json& event) {
        if (event["event"] == "progress" && !sent) {
            sent = true;
            // A window command in between leaves the cancel slot alone.
            bridge::ipc_worker(600, "win_drag", json::object());
            bridge::ipc_worker(601, "cancel", json::object());
        }
    };
    const json done = host.run("extract", {{"dest", (dir / "out").string()}});
    expect_error(done, 3, "已取消");
    EXPECT_EQ(host.wait_done(601)["result"]["cancelled"], true);
    // The same with test: cancelled after its first entry report.
    sent = false;
    // Resetting `sent` arms the same callback for this second run.
    expect_error(host.run("test"), 3, "已取消");
}

TEST_F(BridgeArchive, CloseDuringAnExtractionAnswersAfterIt) {
    const fs::path zip = dir / "large.zip";
    make_zip(zip, {{"large.bin", bytes_text(4 << 20, 6)}}, "", "ZIP_STORED");
    ASSERT_EQ(open(zip)["ok"], true);
    std::thread closer;
    std::atomic<std::uint64_t> written_when_closed{0};
    host.on_event = [&](const json& event) {
        // joinable is false until the thread has been started, so only the first progress event
        // starts it. The reply to close is not a progress event, so the closing thread does not
        // get as far as reading `closer` here.
        if (event["event"] == "progress" && !closer.joinable()) {
            closer = std::thread([] { bridge::ipc_worker(700, "close", json::object()); });
            // Wait until the close command has started before the extraction goes on.
            for (;;) {
                // This log line shows that the close command is under way. The loop has no time
                // limit and ends only when exactly this text appears.
                const auto lines = host.log_lines();
                if (std::find(lines.begin(), lines.end(), "-> close id=700") != lines.end()) break;
                std::this_thread::yield();
            }
        }
        // The close waits for the session: when it answers, the extraction has written everything.
        if (event["event"] == "done" && event["id"] == 700) {
            std::error_code ec;
            written_when_closed = fs::file_size(dir / "out/large.bin", ec);
        }
    };
    const json done = host.run("extract", {{"dest", (dir / "out").string()}});
    // Joining a thread that was never started throws, so a run without a progress event must stop
    // here. After the join, close has answered, and its reply and the size it saw can be checked.
    ASSERT_TRUE(closer.joinable());
    closer.join();
    EXPECT_EQ(done["ok"], true) << done.dump();
    const auto events = host.events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const json& e) { return e["event"] == "done" && e["id"] == 700; }));
    EXPECT_EQ(written_when_closed.load(), 4u << 20);
    EXPECT_EQ(read_file(dir / "out/large.bin").size(), 4u << 20);
}

}  // namespace
}  // namespace qv::test
