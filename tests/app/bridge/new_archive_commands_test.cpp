// Conversion, self-extractors, new archives, repair and split driven by JSON messages, with the
// results checked by the peers: 7zz, unzip, GNU tar and zstd.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/bridge/commands.h"
#include "app/bridge/dispatch.h"
#include "app/bridge/recording_host.h"
#include "engine/core/settings.h"
#include "platform/temp_root.h"

namespace qv::test {
namespace {

using json = nlohmann::json;

// The files of an archive as qvtool lists them: "name size crc", sorted; tar keeps no CRC.
std::vector<std::string> file_listing(const fs::path& archive, bool with_crc = true) {
    // The listing comes from the project's own command-line tool in a child process. A failing
    // tool is recorded as a test failure but does not stop the caller, which then compares
    // whatever was parsed.
    const auto listed = run_command({qvtool_path().string(), "list", archive.string()});
    EXPECT_EQ(listed.status, 0) << listed.output;
    std::vector<std::string> files;
    std::istringstream lines(listed.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, '\t')) fields.push_back(cell);
        // A row counts when it splits into exactly eight tab-separated cells and its type cell
        // begins with "f"; folder rows and stray output drop out here. The name is cell 7, the
        // size cell 2 and the checksum cell 4, so sub/b.bin with 3000 bytes becomes "sub/b.bin
        // 3000 " plus its checksum.
        if (fields.size() == 8 && fields[1].starts_with("f"))
            files.push_back(fields[7] + " " + fields[2] + (with_crc ? " " + fields[4] : ""));
    }
    // Archives may store their entries in different orders, so both sides of a comparison are
    // sorted first.
    std::ranges::sort(files);
    return files;
}

// Takes the leading bytes that tell ZIP, 7z and zstd apart. A file shorter than four bytes gives a
// shorter string and then simply fails the comparison.
std::string magic(const fs::path& file) { return read_file(file).substr(0, 4); }

// Lists the full paths of the placeholder folders now present in the private temp root. Tests take
// this list before and after a create and expect the two to be equal, which shows that no
// placeholder was left behind. If there is no root, the list is empty.
std::vector<std::string> newdirs_folders() {
    std::vector<std::string> names;
    const auto root = platform::private_temp_root();
    if (!root) return names;
    for (const auto& item : fs::directory_iterator(*root))
        if (item.path().filename().string().starts_with("quarvel-newdirs")) names.push_back(item.path().string());
    return names;
}

// GoogleTest builds a new fixture object for each test, so the host and the scratch folder below
// are not shared between tests.
class NewArchiveCommands : public ::testing::Test {
protected:
    RecordingHost host;
    ScratchDir dir;

    // Builds the common source: 4000 equal bytes that compress well, and 3000 bytes of seeded
    // random text that give the same content on each run. zip runs inside src so that the stored
    // names are relative, a.txt and sub/b.bin. The unpacked files stay under src for later byte
    // comparisons.
    fs::path source_zip() {
        fs::create_directories(dir / "src/sub");
        write_file(dir / "src/a.txt", std::string(4000, 'a'));
        write_file(dir / "src/sub/b.bin", random_text(3000, 7));
        const fs::path zip = dir / "source.zip";
        EXPECT_EQ(run_command({"zip", "-q", "-r", zip.string(), "a.txt", "sub"}, dir / "src").status, 0);
        return zip;
    }
    // Makes the archive the current session, which convert, make_sfx and comment_get then work on
    // without being given a source path. The whole reply is returned so that a test can look at
    // further result fields.
    json open(const fs::path& path) {
        const json done = host.run("open", {{"path", path.string()}});
        EXPECT_EQ(done["ok"], true) << done.dump();
        return done;
    }
    // Checks a failed command by its code and exact text. Code 1 is what the argument refusals
    // here carry; an empty message leaves the text unchecked. A failure must also leave the
    // session open, hence the last check.
    void expect_message(const json& done, const std::string& message, std::uint32_t code = 1) {
        EXPECT_EQ(done["ok"], false) << done.dump();
        EXPECT_EQ(done["code"], code) << done.dump();
        if (!message.empty()) EXPECT_EQ(done["message"], message);
        EXPECT_EQ(done["session_closed"], false);
    }
};

TEST_F(NewArchiveCommands, ConvertWritesTheNamedFormatWithTheSameFiles) {
    const fs::path zip = source_zip();
    open(zip);
    const auto want = file_listing(zip);
    struct Row {
        std::string format;
        std::string name;
        std::string magic;
    };
    // The first two rows name formats that convert does not match, one because of its capitals,
    // and both must come out as ZIP instead of being refused. The magic bytes are checked because
    // the file name alone would not show which format was written.
    const Row rows[] = {
        {"TAR.GZ", "upper.zip", "PK\x03\x04"},
        {"rar", "rar.zip", "PK\x03\x04"},
        {"7z", "out.7z", "7z\xBC\xAF"},
        {"tar.zst", "out.tar.zst", "\x28\xB5\x2F\xFD"},
    };
    for (const Row& row : rows) {
        const fs::path out = dir / row.name;
        const json done = host.run("convert", {{"out", out.string()}, {"format", row.format}});
        ASSERT_EQ(done["ok"], true) << done.dump();
        // The extra parentheses keep the macro from splitting its arguments at the comma inside
        // the braces.
        EXPECT_EQ(done["result"], (json{{"out", out.string()}}));
        EXPECT_EQ(magic(out), row.magic) << row.format;
        const bool tar = row.format.starts_with("tar");
        // The wanted list was taken with checksums, so for tar both sides are listed again without
        // them. "TAR.GZ" does not start with the lower-case "tar" and is therefore compared with
        // checksums, as the ZIP it becomes.
        EXPECT_EQ(file_listing(out, !tar), tar ? file_listing(zip, false) : want) << row.format;
        const auto peer = row.format == "tar.zst" ? run_command({"tar", "--zstd", "-tf", out.string()})
                                                  : run_command({"7zz", "t", out.string()});
        EXPECT_EQ(peer.status, 0) << peer.output;
    }
    // The session is still the source.
    EXPECT_EQ(host.run("comment_get")["ok"], true);
}

TEST_F(NewArchiveCommands, ConvertLevelComesFromTheSettingsUnlessGiven) {
    // Seeded word salad: deflate's fastest and best levels differ plainly on it.
    const char* words[] = {"archive ", "volume ", "entry ", "folder ", "stream ", "header ", "codec ", "name "};
    std::string text;
    std::uint32_t state = 17;
    while (text.size() < 200'000) {
        // A linear congruential step with a fixed seed; unsigned arithmetic wraps at 32 bits, so
        // the text is the same on each run. From 17 the first state is 1579902326: its upper half,
        // 24107, leaves 3 modulo 8 and picks "folder ".
        state = state * 1103515245u + 12345u;
        text += words[(state >> 16) % 8];
        // Roughly one word in thirteen is followed by a number and a line break, which keeps the
        // text from being mere repetition of eight words.
        if ((state >> 8) % 13 == 0) text += std::to_string(state % 1000) + "\n";
    }
    write_file(dir / "words.txt", text);
    const fs::path zip = dir / "words.zip";
    ASSERT_EQ(run_command({"zip", "-q", "-j", zip.string(), (dir / "words.txt").string()}).status, 0);
    open(zip);
    // The settings are saved after the archive was opened, so the conversion has to read them when
    // it runs and not when the session starts.
    Settings settings;
    settings.level = 9;
    ASSERT_TRUE(save_settings(host.settings_files(), settings));
    // A null level stands for a request without the argument; it is left out of the message below
    // instead of being sent as null.
    for (const auto& [name, level] :
         {std::pair{"default.zip", json(nullptr)}, {"nine.zip", json(9)}, {"zero.zip", json(0)}}) {
        json args = {{"out", (dir / name).string()}};
        if (!level.is_null()) args["level"] = level;
        ASSERT_EQ(host.run("convert", args)["ok"], true) << name;
    }
    // Equal sizes show that the missing level was taken from the saved 9. The next check rules out
    // that levels are ignored altogether, and shows that an explicit 0 counts as a level and not
    // as "not given".
    EXPECT_EQ(fs::file_size(dir / "default.zip"), fs::file_size(dir / "nine.zip"));
    EXPECT_GT(fs::file_size(dir / "zero.zip"), fs::file_size(dir / "nine.zip"));
}

TEST_F(NewArchiveCommands, ConvertRefusalsAndCancel) {
    // Nothing is open yet, so these lines also fix the order of the checks: a missing output path
    // is reported before a missing archive.
    expect_message(host.run("convert", {{"out", ""}}), "参数错误: 缺少输出路径");
    expect_message(host.run("convert", {{"out", (dir / "x.zip").string()}}), "参数错误: 尚未打开归档");
    expect_message(host.run("make_sfx"), "参数错误: 缺少输出路径");
    const fs::path zip = source_zip();
    open(zip);
    write_file(dir / "taken.zip", "x");
    expect_message(host.run("convert", {{"out", (dir / "taken.zip").string()}}),
                   fmt::format("参数错误: 目标文件已存在：{}", (dir / "taken.zip").string()));

    // Cancelling from inside the progress event hits the conversion while it is running, without
    // relying on sleeps or timing.
    host.on_event = [](const json& event) {
        if (event.value("event", "") == "progress") bridge::cancel_latest();
    };
    const json cancelled = host.run("convert", {{"out", (dir / "cancelled.7z").string()}, {"format", "7z"}});
    // The handler is removed so that a later command on this host would not be cancelled as well.
    host.on_event = nullptr;
    // Cancellation has its own code, 3, which sets it apart from a refusal; its text is left open.
    // The unfinished output must be gone too.
    expect_message(cancelled, "", 3);
    EXPECT_FALSE(fs::exists(dir / "cancelled.7z"));
}

// The open archive holds two entries of one name (a ZIP with dup twice, a 7z with d/f and d\f):
// a conversion to any format refuses them, naming the name, and writes nothing.
TEST_F(NewArchiveCommands, ConvertRefusesTwoEntriesOfOneName) {
    const auto made = python_zip_and_tar({{"dup", "ONE"}, {"dup", "TWO"}, {"keep", "keep"}}, dir / "dup.zip",
                                         dir / "dup.tar");
    ASSERT_EQ(made.status, 0) << made.output;
    // The two names are added in separate 7zz runs from standard input. To 7zz on this platform
    // they are different names, and the single quotes keep the shell from touching the backslash.
    for (const auto& [name, text] : {std::pair{"d/f", "SLASH"}, std::pair{"d\\f", "BACKSL"}}) {
        const auto added = run_shell("printf '" + std::string(text) + "' | 7zz a -bd -si'" + name + "' twins.7z >/dev/null",
                                     dir.path());
        ASSERT_EQ(added.status, 0) << added.output;
    }
    // For the 7z source the refusal reports d/f although one entry is stored as d\f, because names
    // are compared after the backslash has become a slash.
    for (const auto& [source, taken] : {std::pair{"dup.zip", "dup"}, std::pair{"twins.7z", "d/f"}}) {
        open(dir / source);
        for (const std::string format : {"zip", "7z", "tar"}) {
            SCOPED_TRACE(std::string(source) + " to " + format);
            const fs::path out = dir / ("out." + format);
            expect_message(host.run("convert", {{"out", out.string()}, {"format", format}}),
                           std::string("参数错误: 包内已存在同名条目：") + taken);
            // The second source uses the same three output paths, so a file left by the first
            // would draw the refusal for an existing target instead of the one expected here.
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

TEST_F(NewArchiveCommands, ConvertOfASplitSetReadsItsJoinedFile) {
    const fs::path zip = source_zip();
    const auto want = file_listing(zip);
    // The command-line tool accepts pieces of 2048 bytes, far below the 102400 that the split
    // command of the bridge demands, so a small source is enough for a set.
    ASSERT_EQ(run_command({qvtool_path().string(), "split", zip.string(), "2048"}).status, 0);
    // Opening the first piece stands for the whole set, and the conversion must see the joined
    // content: the listing has to match the one taken before the split.
    open(dir / "source.zip.001");
    const fs::path out = dir / "joined.7z";
    const json done = host.run("convert", {{"out", out.string()}, {"format", "7z"}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(file_listing(out), want);
}

TEST_F(NewArchiveCommands, MakeSfxFindsTheStubBesideTheProgram) {
    const fs::path zip = source_zip();
    open(zip);
    // No stub beside the program: refused before the source is looked at.
    host.program = dir / "bin" / "quarvel";
    expect_message(host.run("make_sfx", {{"out", (dir / "none").string()}}),
                   "参数错误: 未找到自解压模块 quarvel-sfx（应位于主程序 tools 目录）");

    // The stub is looked up relative to the program path. Going two levels up from the built stub
    // gives the folder that holds tools, and the program name is put there; the name just has to
    // yield that folder.
    host.program = fs::path(QV_SFX_STUB).parent_path().parent_path() / "quarvel";
    const fs::path out = dir / "setup";
    const json done = host.run("make_sfx", {{"out", out.string()}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["result"], (json{{"out", out.string()}}));
    // unzip warns (status 1) about the stub before the ZIP, and finds no error.
    const auto tested = run_command({"unzip", "-t", out.string()});
    EXPECT_LE(tested.status, 1) << tested.output;
    EXPECT_NE(tested.output.find("No errors detected"), std::string::npos) << tested.output;
    // The result is run as a program with the target folder as its argument. Comparing the random
    // file byte for byte shows that the payload survived behind the stub.
    const auto ran = run_command({out.string(), (dir / "unpacked").string()});
    ASSERT_EQ(ran.status, 0) << ran.output;
    EXPECT_EQ(read_file(dir / "unpacked/sub/b.bin"), read_file(dir / "src/sub/b.bin"));

    fs::create_directories(dir / "seven");
    write_file(dir / "seven/x.txt", "x");
    ASSERT_EQ(run_command({"7zz", "a", "-bd", (dir / "s.7z").string(), "x.txt"}, dir / "seven").status, 0);
    open(dir / "s.7z");
    expect_message(host.run("make_sfx", {{"out", (dir / "seven.run").string()}}), "参数错误: 自解压包仅支持 ZIP 载荷");
    // Now both the stub and the payload are unsuitable, and the message about the stub must win.
    // This fixes the order of the two checks for a source that is open.
    host.program = dir / "bin" / "quarvel";
    expect_message(host.run("make_sfx", {{"out", (dir / "seven.run").string()}}),
                   "参数错误: 未找到自解压模块 quarvel-sfx（应位于主程序 tools 目录）");
}

TEST_F(NewArchiveCommands, CreateReadsInputsAndFolderEntries) {
    write_file(dir / "one.txt", "one");
    write_file(dir / "two.txt", "two");
    const fs::path out = dir / "made.zip";
    // A plain string is stored under its file name, an object under the name it gives. The number
    // and the object without a path are skipped without failing the request. Folder names lose
    // surrounding blanks, including the ideographic space, and outer slashes: the first becomes
    // photos/2024, while "///" and " " become empty and are dropped.
    const json done = host.run("create", {{"out", out.string()},
                                          {"inputs",
                                           {(dir / "one.txt").string(),
                                            {{"path", (dir / "two.txt").string()}, {"name", "b/2.txt"}},
                                            5,
                                            {{"name", "lost"}}}},
                                          {"dirs", {"\u3000 /photos/2024/ \u3000", 3, "///", "docs", " ", "a\\b"}}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["result"]["out"], out.string());
    EXPECT_EQ(done["result"]["size"], fs::file_size(out));
    // This unzip mode prints bare names, one to a line. Comparing the complete list also proves
    // that the skipped inputs and folders left no entry.
    const auto listed = run_command({"unzip", "-Z1", out.string()});
    std::vector<std::string> names;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    std::ranges::sort(names);
    // Back slashes are kept by the trimming; the archive's names then use '/' only.
    EXPECT_EQ(names, (std::vector<std::string>{"a/b/", "b/2.txt", "docs/", "one.txt", "photos/2024/"}))
        << listed.output;
}

// What an edit would refuse, create refuses before it writes anything: a file named like a folder,
// a name below a file, a file and a folder of one name, two files of one name (also when a '\\'
// becomes the '/' the archive stores). A leading '/' is dropped, as edits drop it.
TEST_F(NewArchiveCommands, CreateRefusesNamesAnEditRefuses) {
    write_file(dir / "f.txt", "f");
    write_file(dir / "g.txt", "g");
    write_file(dir / "d/f", "in d");
    const std::string f = (dir / "f.txt").string();
    const std::string g = (dir / "g.txt").string();
    // Builds an input that stores the file at path under a chosen name, so two small files can
    // play all the clashing roles below.
    const auto named = [](const std::string& path, const std::string& name) { return json{{"path", path}, {"name", name}}; };
    const std::string taken = "参数错误: 包内已存在同名条目：";
    struct Row {
        json inputs;
        json dirs;
        std::string format;
        std::string message;
    };
    // The file a and the name a/b clash in either input order, and the message names a both times.
    // The name c/a\b becomes c/a/b and meets the folder of that name. In the last row the folder
    // input d brings in d/f by itself, which meets the renamed d\f; with two files involved, the
    // message gives both source paths.
    const std::vector<Row> rows = {
        {{named(f, "x/")}, json::array(), "zip", "参数错误: 非法名称：x/"},
        {{named(g, "x"), named(f, "x/")}, json::array(), "7z", "参数错误: 非法名称：x/"},
        {{named(f, "a"), named(g, "a/b")}, json::array(), "zip", taken + "a"},
        {{named(g, "a/b"), named(f, "a")}, json::array(), "tar", taken + "a"},
        {{named(f, "a")}, {"a/sub"}, "7z", taken + "a"},
        {{named(f, "x")}, {"x"}, "zip", taken + "x"},
        {{named(f, "c/a\\b")}, {"c/a/b"}, "zip", taken + "c/a/b"},
        {{(dir / "d").string(), named(f, "d\\f")}, json::array(), "7z",
         fmt::format("参数错误: {} 与 {} 在压缩包内同名：d/f", (dir / "d/f").string(), f)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.inputs.dump() + " " + row.dirs.dump());
        const fs::path out = dir / ("out." + row.format);
        expect_message(host.run("create", {{"out", out.string()}, {"format", row.format}, {"inputs", row.inputs},
                                           {"dirs", row.dirs}}),
                       row.message);
        EXPECT_FALSE(fs::exists(out));
    }
    const fs::path out = dir / "rooted.7z";
    const json done = host.run("create", {{"out", out.string()}, {"format", "7z"}, {"inputs", {named(f, "/etc/evil")}}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    // The -ba switch drops the heading, which would otherwise print the absolute path of the
    // archive itself and upset the search for "Path = /".
    const auto listed = run_command({"7zz", "l", "-ba", "-slt", out.string()});
    EXPECT_NE(listed.output.find("Path = etc/evil\n"), std::string::npos) << listed.output;
    EXPECT_EQ(listed.output.find("Path = /"), std::string::npos) << listed.output;
}

TEST_F(NewArchiveCommands, CreateVolumeSizeAndPrivatePlaceholders) {
    write_file(dir / "big.bin", random_text(300'000, 11));
    const auto before = newdirs_folders();
    // The shared part of the requests below: one file and one empty folder, which gives create a
    // reason to make a placeholder.
    const json args = {{"inputs", {(dir / "big.bin").string()}}, {"dirs", {"empty"}}, {"format", "7z"}};
    json refused_args = args;
    refused_args["out"] = (dir / "refused.7z").string();
    // One byte below the minimum of 100 * 1024 = 102400, so the limit is tested right at its edge;
    // the exact minimum is accepted further down.
    refused_args["volume_bytes"] = 102'399;
    expect_message(host.run("create", refused_args), "参数错误: 分片大小过小：102399 字节，最小 100K（102400 字节）");
    EXPECT_EQ(newdirs_folders(), before);

    json split_args = args;
    split_args["out"] = (dir / "split.7z").string();
    split_args["volume_bytes"] = 102'400;
    const json done = host.run("create", split_args);
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_TRUE(fs::exists(dir / "split.7z.003"));
    // The reported size is the sum over the pieces, not the size of the first. How many there are
    // depends on how well the text compresses, so a fourth piece is added if it exists.
    EXPECT_EQ(done["result"]["size"], fs::file_size(dir / "split.7z.001") + fs::file_size(dir / "split.7z.002") +
                                          fs::file_size(dir / "split.7z.003") +
                                          (fs::exists(dir / "split.7z.004") ? fs::file_size(dir / "split.7z.004") : 0));
    const auto tested = run_command({"7zz", "t", (dir / "split.7z.001").string()});
    EXPECT_EQ(tested.status, 0) << tested.output;

    // Two creates with folder entries at once keep their placeholders apart.
    std::vector<std::uint64_t> ids;
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) {
        // Each request has its own copy of the message, output name and id. The lambda captures
        // them by value because the loop variables end before the thread does.
        json one = args;
        one["out"] = (dir / fmt::format("both{}.zip", i)).string();
        one["format"] = "zip";
        // The first folder differs between the two requests, the second is the same, so
        // placeholders kept in a common place would collide or mix.
        one["dirs"] = {fmt::format("folder{}", i), "shared/inner"};
        one["cmd"] = "create";
        const std::uint64_t id = host.next_id();
        one["id"] = id;
        ids.push_back(id);
        workers.emplace_back([one, id] { bridge::ipc_worker(id, "create", one); });
    }
    // Both threads are joined before any assertion can leave the test, since destroying a thread
    // that is still joinable ends the process.
    for (auto& worker : workers) worker.join();
    for (int i = 0; i < 2; ++i) {
        const json result = host.wait_done(ids[i]);
        ASSERT_EQ(result["ok"], true) << result.dump();
        const auto listed = run_command({"unzip", "-Z1", (dir / fmt::format("both{}.zip", i)).string()}).output;
        EXPECT_NE(listed.find(fmt::format("folder{}/", i)), std::string::npos) << listed;
        EXPECT_NE(listed.find("shared/inner/"), std::string::npos) << listed;
    }
    EXPECT_EQ(newdirs_folders(), before);
}

// A new archive's inputs stay, also those named like its pieces, which are otherwise taken for
// the stale pieces of an older split of its name.
TEST_F(NewArchiveCommands, CreateKeepsInputsNamedLikePiecesOfItsOutput) {
    write_file(dir / "report.7z.001", "first input");
    write_file(dir / "report.7z.002", "second input");
    // No volume size is given, so the output is the single file report.7z and the two inputs
    // merely look like pieces of it.
    const json done = host.run("create", {{"out", (dir / "report.7z").string()},
                                          {"format", "7z"},
                                          {"inputs", {(dir / "report.7z.001").string(), (dir / "report.7z.002").string()}}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    // Existence is asserted before reading, so a removed input ends the test here with a clear
    // failure.
    ASSERT_TRUE(fs::exists(dir / "report.7z.001"));
    ASSERT_TRUE(fs::exists(dir / "report.7z.002"));
    EXPECT_EQ(read_file(dir / "report.7z.001"), "first input");
    EXPECT_EQ(read_file(dir / "report.7z.002"), "second input");
    const auto tested = run_command({"7zz", "t", (dir / "report.7z").string()});
    EXPECT_EQ(tested.status, 0) << tested.output;
}

TEST_F(NewArchiveCommands, PasswordWithAFormatWithoutEncryptionIsRefusedBeforeWriting) {
    write_file(dir / "one.txt", "one");
    // The second value is the label that the refusal shows for the format, which differs from the
    // name used in the request: tar.zst is reported as TAR+ZSTD.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tar", "TAR"}, {"tar.gz", "TAR+GZ"}, {"tar.bz2", "TAR+BZ2"}, {"tar.xz", "TAR+XZ"}, {"tar.zst", "TAR+ZSTD"}};
    for (const auto& [format, label] : cases) {
        const fs::path out = dir / ("made." + format);
        const json done = host.run("create", {{"out", out.string()},
                                              {"inputs", {(dir / "one.txt").string()}},
                                              {"format", format},
                                              {"password", "secret"}});
        expect_message(done, fmt::format("参数错误: {} 不支持加密，密码仅对 ZIP / 7Z 生效", label));
        EXPECT_FALSE(fs::exists(out)) << format;
    }
    // An empty password is no password; zip and 7z keep theirs.
    const json plain = host.run("create", {{"out", (dir / "plain.tar").string()},
                                           {"inputs", {(dir / "one.txt").string()}},
                                           {"format", "tar"},
                                           {"password", ""}});
    EXPECT_EQ(plain["ok"], true) << plain.dump();
    const json locked = host.run("create", {{"out", (dir / "locked.7z").string()},
                                            {"inputs", {(dir / "one.txt").string()}},
                                            {"format", "7z"},
                                            {"password", "secret"}});
    EXPECT_EQ(locked["ok"], true) << locked.dump();
    // Testing with a wrong password has to fail. That shows the content is really encrypted, which
    // a successful create would not prove.
    EXPECT_NE(run_command({"7zz", "t", "-pwrong", (dir / "locked.7z").string()}).status, 0);

    // Conversion follows the same rule.
    open(source_zip());
    expect_message(host.run("convert", {{"out", (dir / "converted.tar.gz").string()},
                                        {"format", "tar.gz"},
                                        {"password", "secret"}}),
                   "参数错误: TAR+GZ 不支持加密，密码仅对 ZIP / 7Z 生效");
    EXPECT_FALSE(fs::exists(dir / "converted.tar.gz"));
}

TEST_F(NewArchiveCommands, RepairSalvagesAZipWithoutItsCentralDirectory) {
    const fs::path zip = source_zip();
    std::string bytes = read_file(zip);
    // Cuts the file at the first central directory header. What remains is the local headers with
    // their data, from which repair has to find the entries.
    bytes.resize(bytes.find("PK\x01\x02"));
    const fs::path broken = dir / "broken.zip";
    write_file(broken, bytes);
    expect_message(host.run("repair"), "参数错误: 缺少 path");
    const json done = host.run("repair", {{"path", broken.string()}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    const json& report = done["result"];
    // The list is copied out and sorted, so the order in which repair reports files does not
    // matter. The folder entry sub/ is not expected among the recovered names.
    auto recovered = report["recovered"].get<std::vector<std::string>>();
    std::ranges::sort(recovered);
    EXPECT_EQ(recovered, (std::vector<std::string>{"a.txt", "sub/b.bin"}));
    // The three other lists must be arrays even when they have nothing to report; their content is
    // left open.
    EXPECT_TRUE(report["partial"].is_array());
    EXPECT_TRUE(report["skipped"].is_array());
    EXPECT_TRUE(report["notes"].is_array());
    EXPECT_EQ(run_command({"unzip", "-tq", report["out"].get<std::string>()}).status, 0);
}

TEST_F(NewArchiveCommands, SplitExistingArgumentsAndResults) {
    write_file(dir / "data.bin", random_text(250'000, 3));
    write_file(dir / "small.bin", "small");
    const std::string data = (dir / "data.bin").string();
    struct Refusal {
        json args;
        std::string message;
    };
    // A missing size and a size of 0 give the same message, while 102399 passes that check and
    // fails the separate minimum.
    const Refusal refusals[] = {
        {json::object(), "参数错误: 缺少 path"},
        {{{"path", ""}}, "参数错误: 缺少 path"},
        {{{"path", data}}, "参数错误: 分片大小必须大于 0"},
        {{{"path", data}, {"size_bytes", 0}}, "参数错误: 分片大小必须大于 0"},
        {{{"path", data}, {"size_bytes", 102'399}}, "参数错误: 分片大小过小：102399 字节，最小 100K（102400 字节）"},
    };
    for (const Refusal& row : refusals) expect_message(host.run("split_existing", row.args), row.message);

    // An empty out counts as not given, so the pieces are named after the source. 250000 bytes at
    // 102400 each make two full pieces and one of 45200, hence the count of 3.
    json done = host.run("split_existing", {{"path", data}, {"size_bytes", 102'400}, {"out", ""}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["result"]["base"], data);
    EXPECT_EQ(done["result"]["dir"], dir.path().string());
    EXPECT_EQ(done["result"]["count"], 3);
    EXPECT_EQ(done["result"]["parts"][0], data + ".001");
    EXPECT_EQ(done["result"]["source_size"], 250'000);
    EXPECT_EQ(done["result"]["source_removed"], false);
    // The error field is present and null when no removal was asked for, so a reader can rely on
    // the key.
    EXPECT_EQ(done["result"]["source_remove_error"], nullptr);
    EXPECT_EQ(done["result"]["closed"], false);
    EXPECT_EQ(done["result"]["session_closed"], false);

    // Not larger than one volume: nothing written, the source stays; a bare base has no folder.
    done = host.run("split_existing", {{"path", (dir / "small.bin").string()},
                                       {"out", "bare.bin"},
                                       {"size_bytes", 102'400},
                                       {"remove_source", true}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["result"]["parts"], json::array());
    EXPECT_EQ(done["result"]["count"], 0);
    EXPECT_EQ(done["result"]["dir"], "");
    EXPECT_EQ(done["result"]["base"], "bare.bin");
    EXPECT_TRUE(fs::exists(dir / "small.bin"));
}

TEST_F(NewArchiveCommands, SplitExistingRemovingTheOpenArchive) {
    write_file(dir / "big.bin", random_text(250'000, 5));
    const fs::path zip = dir / "open.zip";
    // The data is stored without compression, so the archive stays just above 250000 bytes and is
    // certain to exceed one volume; otherwise nothing would be split or removed.
    ASSERT_EQ(run_command({"zip", "-q", "-0", "-j", zip.string(), (dir / "big.bin").string()}).status, 0);
    open(zip);
    const json done =
        host.run("split_existing", {{"path", zip.string()}, {"size_bytes", 102'400}, {"remove_source", true}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    // Removing the source takes the open archive away, so the reply has to report the removal and
    // the closed session together. The comment request below confirms that the session is really
    // gone.
    EXPECT_EQ(done["result"]["source_removed"], true);
    EXPECT_EQ(done["result"]["closed"], true);
    EXPECT_EQ(done["result"]["session_closed"], true);
    EXPECT_FALSE(fs::exists(zip));
    expect_message(host.run("comment_get"), "参数错误: 尚未打开归档");
    // The pieces are a set that opens again.
    EXPECT_EQ(open(dir / "open.zip.001")["result"]["isVolume"], true);

    // Without removal the open archive is left alone.
    write_file(dir / "other.bin", random_text(250'000, 6));
    // The session is now the set opened from its first piece. Splitting an unrelated file must not
    // close it, which the last request checks by using it again.
    const json kept = host.run("split_existing", {{"path", (dir / "other.bin").string()}, {"size_bytes", 102'400}});
    ASSERT_EQ(kept["ok"], true) << kept.dump();
    EXPECT_EQ(kept["result"]["session_closed"], false);
    EXPECT_EQ(host.run("comment_get")["ok"], true);
}

}  // namespace
}  // namespace qv::test
