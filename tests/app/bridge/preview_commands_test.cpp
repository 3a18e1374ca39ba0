// preview, thumbnail and preview_file by JSON with the real preview program on archives made
// at test time by zip, 7zz, GNU tar and python; a fake program for the replies it never gives.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/bridge/isolate.h"
#include "app/bridge/recording_host.h"
#include "engine/edit/preview.h"
#include "engine/edit/preview_json.h"
#include "platform/sandbox/sandbox.h"

namespace qv::test {
namespace {

using json = nlohmann::json;

std::string base64_decode(const std::string& text) {
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    EXPECT_GE(n, 0);
    out.resize(static_cast<std::size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
    return out;
}

json without_isolated(json reply) {
    reply.erase("isolated");
    return reply;
}

class PreviewCommands : public ::testing::Test {
protected:
    RecordingHost host;
    ScratchDir dir;
    ScratchDir no_program;
    // The build folder holds tools/quarvel-preview, as an installed program does.
    fs::path shipped = fs::path(QV_PREVIEW_PROGRAM).parent_path().parent_path() / "quarvel";

    void SetUp() override {
        host.program = shipped;
        write_file(dir / "note.txt", "第一行 text preview\nline two\n");
        write_file(dir / "pic.png", random_text(3000, 11));
    }
    json open(const fs::path& archive) {
        const json done = host.run("open", {{"path", archive.string()}});
        EXPECT_EQ(done["ok"], true) << done.dump();
        return done;
    }
    // The entry's index by name in the open reply.
    std::uint64_t index_of(const json& opened, std::string_view name) {
        const json& entries = opened["result"]["entries"];
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].value("name", "") == name || entries[i].value("path", "") == name) return i;
        ADD_FAILURE() << name << " not in " << entries.dump();
        return 0;
    }
    // A fake preview program that does what `script` says (tests/sandbox/fake_preview.cpp).
    void fake_program(const std::string& script) {
        const fs::path fake = no_program / "tools" / "quarvel-preview";
        fs::create_directories(fake.parent_path());
        fs::copy_file(QV_FAKE_PREVIEW, fake, fs::copy_options::overwrite_existing);
        ::chmod(fake.c_str(), 0755);
        write_file(fake.parent_path() / "fake-preview.txt", script + "\n");
        host.program = no_program / "quarvel";
    }
};

TEST_F(PreviewCommands, TextEntriesMatchTheInProcessReply) {
    struct Row {
        const char* name;
        std::vector<std::string> make;
    };
    const Row rows[] = {
        {"a.zip", {"zip", "-q", "a.zip", "note.txt", "pic.png"}},
        {"a.7z", {"7zz", "a", "-bd", "-ms=on", "a.7z", "note.txt", "pic.png"}},
        {"a.tar.gz", {"tar", "czf", "a.tar.gz", "note.txt", "pic.png"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(run_command(row.make, dir.path()).status, 0);
        const json opened = open(dir / row.name);
        const std::uint64_t text = index_of(opened, "note.txt");
        host.program = shipped;
        const json isolated = host.run("preview", {{"index", text}});
        ASSERT_EQ(isolated["ok"], true) << isolated.dump();
        EXPECT_EQ(isolated["result"]["isolated"], true);
        EXPECT_EQ(isolated["result"]["text"], "第一行 text preview\nline two\n");

        host.program = no_program / "quarvel";
        const json in_process = host.run("preview", {{"index", text}});
        EXPECT_EQ(in_process["result"]["isolated"], false);
        EXPECT_EQ(without_isolated(isolated["result"]), without_isolated(in_process["result"]));

        host.program = shipped;
        const json image = host.run("preview", {{"index", index_of(opened, "pic.png")}});
        const std::string url = image["result"].value("dataUrl", "");
        ASSERT_TRUE(url.starts_with("data:image/png;base64,")) << image.dump();
        EXPECT_EQ(base64_decode(url.substr(22)), read_file(dir / "pic.png"));
        const json thumb = host.run("thumbnail", {{"index", index_of(opened, "pic.png")}});
        EXPECT_EQ(thumb["result"]["thumb"]["mime"], "png");
        EXPECT_EQ(base64_decode(thumb["result"]["thumb"]["data"]), read_file(dir / "pic.png"));
    }
}

TEST_F(PreviewCommands, EncryptedEntryAsksForThePasswordOnce) {
    ASSERT_EQ(run_command({"zip", "-q", "-P", "pa ss", "enc.zip", "note.txt"}, dir.path()).status, 0);
    open(dir / "enc.zip");
    const json asked = host.run("preview", {{"index", 0}});
    EXPECT_EQ(asked["ok"], false);
    EXPECT_EQ(asked["code"], 2);
    EXPECT_EQ(asked["message"], "需要密码");
    const json wrong = host.run("preview", {{"index", 0}, {"password", "nope"}});
    EXPECT_EQ(wrong["code"], 2);
    const json given = host.run("preview", {{"index", 0}, {"password", "pa ss"}});
    ASSERT_EQ(given["ok"], true) << given.dump();
    EXPECT_EQ(given["result"]["isolated"], true);
    EXPECT_EQ(given["result"]["meta"]["encrypted"], true);
    const json kept = host.run("preview", {{"index", 0}});
    EXPECT_EQ(kept["result"]["text"], given["result"]["text"]);
    for (const std::string& line : host.log_lines()) EXPECT_EQ(line.find("pa ss"), std::string::npos) << line;
}

TEST_F(PreviewCommands, RarIsPreviewedInProcess) {
    const std::string script = fmt::format(
        "import sys; sys.path.insert(0, '{}/tests/support'); import make_rar\n"
        "open(sys.argv[1], 'wb').write(make_rar.rar5([(b'note.txt', b'rar text', False)]))\n",
        QV_SOURCE_DIR);
    ASSERT_EQ(run_command({"python3", "-c", script, (dir / "a.rar").string()}).status, 0);
    open(dir / "a.rar");
    const json reply = host.run("preview", {{"index", 0}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["result"]["isolated"], false);
    EXPECT_EQ(reply["result"]["text"], "rar text");
}

TEST_F(PreviewCommands, WithoutTheProgram) {
    ASSERT_EQ(run_command({"zip", "-q", "a.zip", "note.txt", "pic.png"}, dir.path()).status, 0);
    host.program = no_program / "quarvel";
    const json closed = host.run("preview", {{"index", 0}});
    EXPECT_EQ(closed["message"], "参数错误: 尚未打开归档");
    EXPECT_EQ(host.run("thumbnail")["message"], "参数错误: 尚未打开归档");
    const json opened = open(dir / "a.zip");
    EXPECT_EQ(host.run("preview", {{"index", 0}})["result"]["isolated"], false);
    const json thumb = host.run("thumbnail", {{"index", index_of(opened, "pic.png")}});
    EXPECT_EQ(thumb["code"], 1);
    EXPECT_EQ(thumb["message"], "参数错误: 无缩略图");
    const json file = host.run("preview_file", {{"path", (dir / "note.txt").string()}});
    EXPECT_EQ(file["result"]["isolated"], false);
    EXPECT_EQ(file["result"]["meta"]["name"], "note.txt");
}

TEST_F(PreviewCommands, RepliesTheProgramNeverGives) {
    ASSERT_EQ(run_command({"zip", "-q", "a.zip", "note.txt"}, dir.path()).status, 0);
    open(dir / "a.zip");
    const struct {
        const char* script;
        json result;    // null: an error
        std::string message;
    } rows[] = {
        {"print null", json{{"isolated", true}}, ""},
        {R"(print {"kind":"dir","isolated":false})", json{{"isolated", true}, {"kind", "dir"}}, ""},
        {"print x", nullptr, "归档已损坏: 预览结果解析失败: "},
        {"print [1]", nullptr, "归档已损坏: 预览结果解析失败: 不是 JSON 对象"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.script);
        fake_program(row.script);
        const json done = host.run("preview", {{"index", 0}});
        if (row.result.is_null()) {
            EXPECT_EQ(done["code"], 1);
            EXPECT_TRUE(done.value("message", "").starts_with(row.message)) << done.dump();
        } else {
            EXPECT_EQ(done["result"], row.result);
        }
    }
    fake_program("print x");
    EXPECT_TRUE(host.run("thumbnail")["message"].get<std::string>().starts_with("归档已损坏: 缩略图解析失败: "));
    fake_program("exit 1");
    EXPECT_EQ(host.run("thumbnail")["message"], "参数错误: 无缩略图");
}

// How long this machine takes now to touch `size` bytes of fresh memory in two processes at once,
// as a program and its child that hold them do: on a loaded machine (here a virtual one, whose
// host backs each new page) seconds, where a quiet one takes a tenth of one.
std::chrono::milliseconds time_to_touch_in_two(std::size_t size) {
    const auto touch = [size] {
        void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) return;
        std::memset(at, 1, size);
        ::munmap(at, size);
    };
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        touch();
        ::_exit(0);
    }
    touch();
    if (child > 0) ::waitpid(child, nullptr, 0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
}

TEST_F(PreviewCommands, ProgramFailuresAreNotDamagedArchives) {
    ASSERT_EQ(run_command({"zip", "-q", "a.zip", "note.txt"}, dir.path()).status, 0);
    open(dir / "a.zip");
    // A program that sends its standard error to the null device, says why it fails there and
    // aborts, as the real one does when its memory runs out.
    fs::create_directories(no_program / "tools");
    fs::copy_file(QV_SANDBOX_CHILD, no_program / "tools" / "probe");
    const struct {
        const char* script;
        std::string message;
        bool ended_over_memory = false;
    } rows[] = {
        {"run probe abort", "io: 预览子进程异常退出 (code 134)"},
        // Memory past the run's limit, the program and its child each within its own limits.
        {"run probe hold private 136314880 both", "io: 超出限额: 预览子进程: 内存不足", true},
        {"exit 9", "io: 预览子进程异常退出 (code 9)"},
        {"kill", "io: 预览子进程异常退出 (code 137)"},
        // The program's own message keeps its one prefix: the page puts "预览失败：" before it.
        {R"(print {"ok":false,"error":"超出限额: 内存"})", "io: 超出限额: 内存"},
        {R"(print {"ok":false,"error":"归档已损坏: CRC"})", "归档已损坏: CRC"},
        {R"(print {"ok":false,"error":"io: gone"})", "io: gone"},
    };
    // The memory past the limit is touched within the preview's wall time (8 s) on any machine
    // that is not busy: where the machine itself took half of it or more to touch as much at the
    // time, a preview that ran out of time says nothing of the program, and is tried again.
    constexpr std::size_t HELD = 136314880;  // by the program and by its child, in the row above
    constexpr auto MACHINE_TOO_BUSY = std::chrono::seconds(4);
    constexpr int ATTEMPTS = 5;
    const auto previewed = [&](const std::string& command, const json& args, const std::string& expected,
                               bool over_memory) {
        json done;
        for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
            done = host.run(command, args);
            if (!over_memory || done.value("message", "") != "io: 预览超时，已强制终止") break;
            const auto touching = time_to_touch_in_two(HELD);
            if (touching < MACHINE_TOO_BUSY) break;
            std::fprintf(stderr, "%s timed out while the machine took %lld ms to touch the memory: tried again\n",
                         command.c_str(), static_cast<long long>(touching.count()));
        }
        EXPECT_EQ(done["code"], 1);
        EXPECT_EQ(done.value("message", ""), expected) << done.dump();
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.script);
        if (row.ended_over_memory && !platform::sandbox_support().data_limit) continue;  // none in a sanitizer build
        fake_program(row.script);
        previewed("preview", {{"index", 0}}, row.message, row.ended_over_memory);
        previewed("preview_file", {{"path", (dir / "note.txt").string()}}, row.message, row.ended_over_memory);
    }
}

TEST_F(PreviewCommands, AnEntryLargerThanThePreviewsMemoryIsNoDamagedArchive) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer build runs the preview program without a memory limit";
#endif
    // 600 MiB of zeros as one LZMA entry whose stream names a 1 GiB dictionary: sound, but its
    // decoder needs more memory than the preview program may have.
    const std::string zip_script =
        "import lzma, struct, sys, zlib\n"
        "size = 600 << 20\n"
        "c = lzma.LZMACompressor(format=lzma.FORMAT_RAW, filters=[{'id': lzma.FILTER_LZMA1, 'dict_size': 1 << 20,\n"
        "    'mode': lzma.MODE_FAST, 'mf': lzma.MF_HC3, 'nice_len': 273}])\n"
        "block = bytes(1 << 20)\n"
        "raw = b''.join(c.compress(block) for _ in range(size >> 20)) + c.flush()\n"
        "crc = 0\n"
        "for _ in range(size >> 20): crc = zlib.crc32(block, crc)\n"
        "body = struct.pack('<BBHBI', 9, 20, 5, 0x5d, 1 << 30) + raw\n"
        "name = b'zeros.txt'\n"
        "local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 63, 2, 14, 0, 0, crc, len(body), size, len(name), 0) + name\n"
        "central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 63, 63, 2, 14, 0, 0, crc, len(body), size,\n"
        "    len(name), 0, 0, 0, 0, 0, 0) + name\n"
        "end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(central), len(local) + len(body), 0)\n"
        "open(sys.argv[1], 'wb').write(local + body + central + end)\n";
    ASSERT_EQ(run_command({"python3", "-c", zip_script, (dir / "big.zip").string()}).status, 0);
    open(dir / "big.zip");
    const json done = host.run("preview", {{"index", 0}});
    EXPECT_EQ(done["code"], 1);
    EXPECT_TRUE(done.value("message", "").starts_with("io: 超出限额: ")) << done.dump();
}

TEST_F(PreviewCommands, NamesInTheChosenEncoding) {
    // A name in GBK bytes without the UTF-8 flag, shown as code page 437 once the user asks for it.
    const std::string script =
        "import sys, zipfile\n"
        "name = '中文.txt'.encode('gbk')\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('X' * (len(name) - 4) + '.txt', 'text')\n"
        "data = open(sys.argv[1], 'rb').read().replace(b'X' * (len(name) - 4) + b'.txt', name)\n"
        "open(sys.argv[1], 'wb').write(data)\n";
    ASSERT_EQ(run_command({"python3", "-c", script, (dir / "gbk.zip").string()}).status, 0);
    open(dir / "gbk.zip");
    const json chosen = host.run("set_encoding", {{"encoding", "cp437"}});
    ASSERT_EQ(chosen["ok"], true) << chosen.dump();
    const std::string name = chosen["result"]["entries"][0]["name"];
    const json done = host.run("preview", {{"index", 0}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["result"]["isolated"], true);
    EXPECT_EQ(done["result"]["meta"]["name"], name);
    EXPECT_EQ(done["result"]["text"], "text");
}

// A bomb is read only as far as the preview shows: the text is cut, the image too large to show.
TEST_F(PreviewCommands, DecompressionBombIsCutShortAndTheHostGoesOn) {
    // 256 MiB of zeros (the preview's whole memory limit) deflated to a fraction of a megabyte, once as text and once as an image.
    const std::string script =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "  for name in ('bomb.txt', 'bomb.png'):\n"
        "    with z.open(name, 'w', force_zip64=True) as f:\n"
        "      block = bytes(1 << 20)\n"
        "      for _ in range(256): f.write(block)\n";
    ASSERT_EQ(run_command({"python3", "-c", script, (dir / "bomb.zip").string()}).status, 0);
    open(dir / "bomb.zip");
    for (int index : {0, 1}) {
        const json done = host.run("preview", {{"index", index}});
        ASSERT_EQ(done["ok"], true) << done.dump();
        if (index == 0) EXPECT_EQ(done["result"]["truncated"], true) << done.dump();
        if (index == 1) EXPECT_EQ(done["result"]["note"], "图片超出预览限额（16MB）");
        EXPECT_EQ(host.run("thumbnail", {{"index", index}})["message"], "参数错误: 无缩略图");
    }
    EXPECT_EQ(host.run("close")["ok"], true);
}

TEST_F(PreviewCommands, TarballsWhoseImageOutgrowsTheSandboxStillPreview) {
    if (!platform::sandbox_support().data_limit)
        GTEST_SKIP() << "a sanitizer build runs its children without a data limit";
    // A note and an image beside MiBs of zeros: the decoded image is larger than the data limit of
    // the preview (256 MiB) or of the thumbnail (64 MiB), so it must live in the mapped file.
    const std::string script =
        "import io, sys, tarfile\n"
        "class Zeros(io.RawIOBase):\n"
        "  left = int(sys.argv[3]) << 20\n"
        "  def readable(self): return True\n"
        "  def readinto(self, b):\n"
        "    n = min(len(b), self.left); b[:n] = bytes(n); self.left -= n; return n\n"
        "with tarfile.open(sys.argv[1], 'w:gz', compresslevel=1) as t:\n"
        "  for name in ('note.txt', 'pic.png'): t.add(sys.argv[2] + '/' + name, name)\n"
        "  info = tarfile.TarInfo('zeros'); info.size = Zeros.left\n"
        "  t.addfile(info, io.BufferedReader(Zeros()))\n";
    for (const char* mib : {"300", "80"}) {
        const fs::path tarball = dir / (std::string(mib) + ".tar.gz");
        ASSERT_EQ(run_command({"python3", "-c", script, tarball.string(), dir.path().string(), mib}).status, 0);
    }
    // The preview program under the bridge's data limits, with clocks generous enough for a loaded
    // machine: decoding 300 MiB can overrun the bridge's few seconds under load, while the data
    // limit is what refused the image whatever the time.
    const fs::path program = QV_PREVIEW_PROGRAM;
    const auto preview = [&](const fs::path& tarball, const char* entry, std::uint64_t memory,
                             std::vector<std::string> extra) -> json {
        platform::SandboxSpec job;
        job.program = program;
        job.args = {"--archive", tarball.string(), "--index", std::to_string(index_of(open(tarball), entry)),
                    "--stdout"};
        job.args.insert(job.args.end(), extra.begin(), extra.end());
        job.working_dir = program.parent_path();
        job.readable = {tarball};
        job.limits = {.memory_bytes = memory, .cpu_seconds = 120, .wall = std::chrono::seconds(300),
                      .output_cap = bridge::PREVIEW_OUTPUT_CAP};
        const auto run = platform::run_sandboxed(job);
        EXPECT_TRUE(run && run->end == platform::SandboxEnd::Exited && run->status == 0)
            << (run ? run->output : run.error().display());
        return run ? json::parse(run->output, nullptr, false) : json();
    };
    const json text = preview(dir / "300.tar.gz", "note.txt", bridge::PREVIEW_LIMITS.memory_bytes, {});
    EXPECT_EQ(text.value("text", ""), "第一行 text preview\nline two\n") << text.dump();
    const json thumb = preview(dir / "80.tar.gz", "pic.png", bridge::THUMBNAIL_LIMITS.memory_bytes, {"--thumb"});
    ASSERT_TRUE(thumb.contains("thumb")) << thumb.dump();
    EXPECT_EQ(base64_decode(thumb["thumb"]["data"]), read_file(dir / "pic.png"));
}

// A folder in /tmp that the normal user can read (the test's own temporary folder is root's
// alone), with what is in it, gone with the object.
class SharedFolder {
public:
    SharedFolder() {
        std::string templ = "/tmp/qvtest-preview-XXXXXX";
        EXPECT_NE(::mkdtemp(templ.data()), nullptr);
        path_ = templ;
        ::chmod(path_.c_str(), 0755);
    }
    ~SharedFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    SharedFolder(const SharedFolder&) = delete;
    SharedFolder& operator=(const SharedFolder&) = delete;
    fs::path operator/(std::string_view name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The preview program on one entry (or file, with "--file") as a normal user, under the bridge's
// memory limit for a preview or, with "--thumb", a thumbnail, with or without namespaces; with
// clocks generous enough for a sanitized build on a loaded machine. The run's end ("exited 0")
// and the reply.
struct UserPreview {
    std::string end;
    json reply;
};
UserPreview preview_as_user(const fs::path& path, std::vector<std::string> args, bool namespaces,
                            const std::optional<std::string>& password = std::nullopt) {
    const bool thumb = std::find(args.begin(), args.end(), "--thumb") != args.end();
    const bridge::IsolateLimits& limits = thumb ? bridge::THUMBNAIL_LIMITS : bridge::PREVIEW_LIMITS;
    std::vector<std::string> argv;
    if (::geteuid() == 0) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.insert(argv.end(), {"env", "TMPDIR=/tmp", normal_user_program(QV_SANDBOX_RUN).string(), "--memory",
                             std::to_string(limits.memory_bytes), "--cpu", "60", "--wall-ms", "60000", "--read",
                             path.string()});
    if (!namespaces) argv.emplace_back("--no-namespaces");
    if (password) argv.insert(argv.end(), {"--input", *password});
    argv.insert(argv.end(), {"--", normal_user_program(QV_PREVIEW_PROGRAM).string()});
    argv.insert(argv.end(), args.begin(), args.end());
    argv.emplace_back("--stdout");
    if (password) argv.emplace_back("--password-stdin");
    const CommandResult done = run_command(argv);
    const auto line_end = done.output.find('\n');
    UserPreview preview{done.output.substr(0, line_end), json()};
    if (line_end != std::string::npos) preview.reply = json::parse(done.output.substr(line_end + 1), nullptr, false);
    return preview;
}

bool can_become_a_normal_user() { return ::geteuid() != 0 || have_program("setpriv"); }

// The formats the preview program reads through bsdtar, which it starts as its one process of its
// own: as a normal user, under the preview's memory limit, with and without namespaces. A member
// larger than a text preview gives its first part: bsdtar, still writing, must end all the same.
TEST_F(PreviewCommands, BsdtarFormatsPreviewInTheSandboxAsAUser) {
    if (!can_become_a_normal_user()) GTEST_SKIP() << "running as root without setpriv";
    for (const char* tool : {"bsdtar", "gcab"})
        if (!have_program(tool)) GTEST_SKIP() << "no " << tool << " to make and read RAR, CAB and ISO with";
    const SharedFolder shared;
    write_file(shared / "note.txt", "bsdtar text");
    std::string large;
    for (int line = 0; large.size() < edit::PREVIEW_TEXT_LIMIT + (1 << 20); ++line)
        large += fmt::format("{:08d} a line of the large member\n", line);
    write_file(shared / "large.txt", large);
    const std::string rar_script = fmt::format(
        "import sys; sys.path.insert(0, '{}/tests/support'); import make_rar\n"
        "open(sys.argv[1], 'wb').write(make_rar.rar5([(b'note.txt', b'bsdtar text', False)]))\n",
        QV_SOURCE_DIR);
    ASSERT_EQ(run_command({"python3", "-c", rar_script, (shared / "a.rar").string()}).status, 0);
    ASSERT_EQ(run_command({"bsdtar", "--format", "iso9660", "-cf", "a.iso", "note.txt"}, shared.path()).status, 0);
    ASSERT_EQ(run_command({"bsdtar", "--format", "iso9660", "-cf", "large.iso", "large.txt"}, shared.path()).status, 0);
    ASSERT_EQ(run_command({"gcab", "-c", "-n", "a.cab", "note.txt"}, shared.path()).status, 0);
    const std::pair<const char*, std::string> rows[] = {
        {"a.rar", "bsdtar text"},
        {"a.iso", "bsdtar text"},
        {"a.cab", "bsdtar text"},
        {"large.iso", large.substr(0, edit::PREVIEW_TEXT_LIMIT)},
    };
    for (const auto& [archive, text] : rows) {
        for (const bool namespaces : {true, false}) {
            SCOPED_TRACE(fmt::format("{} {}", archive, namespaces ? "in namespaces" : "without namespaces"));
            const UserPreview done = preview_as_user(shared / archive, {"--archive", (shared / archive).string(),
                                                                        "--index", "0"}, namespaces);
            ASSERT_EQ(done.end, "exited 0") << done.reply.dump();
            EXPECT_TRUE(done.reply.value("text", "") == text) << done.reply.dump().substr(0, 200);
        }
    }
}

// Every kind of preview and thumbnail as a normal user, under the bridge's memory limits, with
// and without namespaces: what the sandbox lets the program do is all a preview needs.
TEST_F(PreviewCommands, EveryKindPreviewsInTheSandboxAsAUser) {
    if (!can_become_a_normal_user()) GTEST_SKIP() << "running as root without setpriv";
    for (const char* tool : {"7zz", "zip", "xz", "python3", "bsdtar"})
        if (!have_program(tool)) GTEST_SKIP() << "no " << tool << " to make the archives with";
    const SharedFolder shared;
    const std::string make = R"(
import os, random, sys, wave
rng = random.Random(45)
os.chdir(sys.argv[1])
open("note.txt", "w").write("a note\n")
open("pic.png", "wb").write(b"\x89PNG\r\n\x1a\n" + bytes(rng.randrange(256) for _ in range(2000)))
with wave.open("sound.wav", "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(8000)
    w.writeframes(bytes(rng.randrange(256) for _ in range(32000)))
open("doc.pdf", "w").write("%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                           "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                           "3 0 obj<</Type/Page/Parent 2 0 R>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n")
os.symlink("note.txt", "link.txt")
)";
    ASSERT_EQ(run_command({"python3", "-c", make, shared.path().string()}).status, 0);
    const std::vector<std::string> files = {"note.txt", "pic.png", "sound.wav", "doc.pdf"};
    const auto tool = [&](std::vector<std::string> argv) {
        argv.insert(argv.end(), files.begin(), files.end());
        ASSERT_EQ(run_command(argv, shared.path()).status, 0) << argv[0];
    };
    tool({"zip", "-q", "a.zip"});
    tool({"7zz", "a", "-bd", "-ms=on", "a.7z"});
    tool({"7zz", "a", "-bd", "-psecret", "-mhe=on", "secret.7z"});
    tool({"tar", "cJf", "a.tar.xz"});
    ASSERT_EQ(run_command({"bsdtar", "--format", "iso9660", "-cf", "links.iso", "note.txt", "link.txt"},
                          shared.path()).status, 0);
    const std::string pic = read_file(shared / "pic.png");
    struct Row {
        const char* archive;
        const char* entry;  // none: the file itself
        std::vector<std::string> extra;
        std::optional<std::string> password;
        std::function<bool(const json&)> holds;
    };
    const auto text = [](const json& r) { return r.value("text", "") == "a note\n"; };
    const auto image = [&](const json& r) {
        return r.value("kind", "") == "image" &&
               r.value("dataUrl", "") == "data:image/png;base64," + edit::base64_encode(std::vector<std::uint8_t>(
                                                                          pic.begin(), pic.end()));
    };
    const auto audio = [](const json& r) { return r.value("kind", "") == "audio" && r["meta"].value("duration", 0) == 2; };
    const auto pdf = [](const json& r) { return r.value("kind", "") == "pdf" && r["meta"].value("pages", 0) == 1; };
    const auto thumb = [&](const json& r) { return r.contains("thumb") && base64_decode(r["thumb"]["data"]) == pic; };
    const Row rows[] = {
        {"note.txt", nullptr, {}, {}, text},
        {"pic.png", nullptr, {}, {}, image},
        {"a.zip", "note.txt", {}, {}, text},
        {"a.zip", "sound.wav", {}, {}, audio},
        {"a.zip", "pic.png", {"--thumb"}, {}, thumb},
        {"a.7z", "doc.pdf", {}, {}, pdf},
        {"a.7z", "pic.png", {}, {}, image},
        {"a.7z", "pic.png", {"--thumb"}, {}, thumb},
        {"secret.7z", "note.txt", {}, "secret", text},
        {"secret.7z", "pic.png", {"--thumb"}, "secret", thumb},
        {"secret.7z", "note.txt", {}, "wrong",
         [](const json& r) { return r.value("ok", true) == false && r.value("error", "").find("密码") != std::string::npos; }},
        {"a.tar.xz", "sound.wav", {}, {}, audio},
        // bsdtar makes the link in the scratch folder and the program reads it: its target's name
        // is the text (as far as the listed size, 0, lets a preview read: one byte).
        {"links.iso", "link.txt", {}, {}, [](const json& r) { return r.value("text", "") == "n"; }},
    };
    for (const Row& row : rows) {
        const fs::path path = shared / row.archive;
        std::vector<std::string> args = {"--file", path.string()};
        if (row.entry) {
            // secret.7z hides its names: a.7z holds the same files in the same order.
            const json opened = open(row.password ? shared / "a.7z" : path);
            args = {"--archive", path.string(), "--index", std::to_string(index_of(opened, row.entry))};
        }
        args.insert(args.end(), row.extra.begin(), row.extra.end());
        for (const bool namespaces : {true, false}) {
            SCOPED_TRACE(fmt::format("{} {} {}{}", row.archive, row.entry ? row.entry : "", fmt::join(row.extra, " "),
                                     namespaces ? " in namespaces" : " without namespaces"));
            const UserPreview done = preview_as_user(path, args, namespaces, row.password);
            EXPECT_TRUE(done.end.starts_with("exited ")) << done.end;
            EXPECT_TRUE(row.holds(done.reply)) << done.reply.dump().substr(0, 300);
        }
    }
}

// Every format, as a normal user under the bridge's limits and clocks, with and without
// namespaces: what the preview program decodes itself, and the formats it reads through bsdtar,
// which it starts as its one process of its own.
TEST_F(PreviewCommands, EveryFormatPreviewsInTheSandboxAsAUser) {
    if (!can_become_a_normal_user()) GTEST_SKIP() << "running as root without setpriv";
    for (const char* tool : {"bsdtar", "gcab", "7zz", "zip", "tar"})
        if (!have_program(tool)) GTEST_SKIP() << "no " << tool << " to make the archives with";
    const SharedFolder shared;
    write_file(shared / "note.txt", "bsdtar text");
    fs::copy_file(dir / "pic.png", shared / "pic.png");
    const std::string script = fmt::format(
        "import sys, wave; sys.path.insert(0, '{}/tests/support'); import make_rar\n"
        "open('a.rar', 'wb').write(make_rar.rar5([(b'note.txt', b'bsdtar text', False)]))\n"
        "w = wave.open('a.wav', 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(8000)\n"
        "w.writeframes(bytes(16000)); w.close()\n"
        "open('a.pdf', 'wb').write(b'%PDF-1.4\\n1 0 obj << /Type /Pages /Count 3 /Kids [] >> endobj\\n%%EOF\\n')\n",
        QV_SOURCE_DIR);
    const std::vector<std::string> makes[] = {
        {"python3", "-c", script},
        {"zip", "-q", "all.zip", "note.txt", "pic.png", "a.wav", "a.pdf"},
        {"zip", "-q", "-P", "pa ss", "enc.zip", "note.txt"},
        {"7zz", "a", "-bd", "-bso0", "a.7z", "note.txt"},
        {"tar", "czf", "a.tar.gz", "note.txt"},
        {"bsdtar", "--format", "iso9660", "-cf", "a.iso", "note.txt"},
        {"gcab", "-c", "a.cab", "note.txt"},
    };
    for (const std::vector<std::string>& make : makes)
        ASSERT_EQ(run_command(make, shared.path()).status, 0) << make[0];
    struct Row {
        std::vector<std::string> args;
        std::string kind;  // "thumb" for a thumbnail
        std::optional<std::string> password;
    };
    const auto entry = [&](const char* archive, int index) {
        return std::vector<std::string>{"--archive", (shared / archive).string(), "--index", std::to_string(index)};
    };
    const Row rows[] = {
        {entry("all.zip", 0), "text"},  {entry("all.zip", 1), "image"},
        {[&] { auto a = entry("all.zip", 1); a.emplace_back("--thumb"); return a; }(), "thumb"},
        {entry("all.zip", 2), "audio"}, {entry("all.zip", 3), "pdf"},
        {entry("enc.zip", 0), "text", "pa ss"},
        {entry("a.7z", 0), "text"},     {entry("a.tar.gz", 0), "text"},
        {entry("a.rar", 0), "text"},    {entry("a.iso", 0), "text"},
        {entry("a.cab", 0), "text"},    {{"--file", (shared / "note.txt").string()}, "text"},
    };
    for (const Row& row : rows) {
        for (const bool namespaces : {true, false}) {
            SCOPED_TRACE(fmt::format("{} {}", fmt::join(row.args, " "), namespaces ? "in namespaces" : "alone"));
            const bridge::IsolateLimits& limits =
                row.kind == "thumb" ? bridge::THUMBNAIL_LIMITS : bridge::PREVIEW_LIMITS;
            std::vector<std::string> argv;
            if (::geteuid() == 0) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
            argv.insert(argv.end(), {"env", "TMPDIR=/tmp", normal_user_program(QV_SANDBOX_RUN).string(), "--memory",
                                     std::to_string(limits.memory_bytes), "--cpu",
                                     std::to_string(bridge::cpu_seconds(limits.cpu_time)), "--wall-ms",
                                     std::to_string(bridge::preview_wait(limits.wall_time).count())});
            argv.insert(argv.end(), {"--read", row.args[1]});
            if (row.password) argv.insert(argv.end(), {"--input", *row.password});
            if (!namespaces) argv.emplace_back("--no-namespaces");
            argv.insert(argv.end(), {"--", normal_user_program(QV_PREVIEW_PROGRAM).string()});
            argv.insert(argv.end(), row.args.begin(), row.args.end());
            argv.emplace_back("--stdout");
            if (row.password) argv.emplace_back("--password-stdin");
            const CommandResult done = run_command(argv);
            ASSERT_TRUE(done.output.starts_with("exited 0\n")) << done.output;
            const json reply = json::parse(done.output.substr(done.output.find('\n') + 1), nullptr, false);
            if (row.kind == "thumb") {
                EXPECT_EQ(reply["thumb"].value("mime", ""), "png") << done.output;
                continue;
            }
            EXPECT_EQ(reply.value("kind", ""), row.kind) << done.output;
            if (row.kind == "text") EXPECT_EQ(reply.value("text", ""), "bsdtar text") << done.output;
        }
    }
}

// The preview program as a normal user through the sandbox's runner, `runs` times one after the
// other, under the preview's limits, with TMPDIR on the disk or on a tmpfs of its own (which
// needs root): what it printed, each run's end line before its reply.
std::string previews_as_user(const std::vector<std::string>& args, const fs::path& read, bool namespaces,
                             bool memory_tmpdir, int runs) {
    std::vector<std::string> argv;
    if (memory_tmpdir)
        argv = {"unshare", "--mount", "sh", "-c", R"(mount -t tmpfs -o mode=1777 tmpfs "$0" && exec "$@")", "/dev/shm"};
    if (::geteuid() == 0) argv.insert(argv.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    argv.insert(argv.end(), {"env", memory_tmpdir ? "TMPDIR=/dev/shm" : "TMPDIR=/tmp",
                             normal_user_program(QV_SANDBOX_RUN).string(), "--memory",
                             std::to_string(bridge::PREVIEW_LIMITS.memory_bytes), "--cpu", "60", "--wall-ms", "60000",
                             "--read", read.string(), "--runs", std::to_string(runs)});
    if (!namespaces) argv.emplace_back("--no-namespaces");
    argv.insert(argv.end(), {"--", normal_user_program(QV_PREVIEW_PROGRAM).string()});
    argv.insert(argv.end(), args.begin(), args.end());
    argv.emplace_back("--stdout");
    return run_command(argv).output;
}

// What the preview program writes beneath its scratch folder it removes there, bsdtar's folders
// too (a removal that fails would fail the preview, naming what stays); and previews end well on
// a tmpfs as on the disk, 30 in a row.
TEST_F(PreviewCommands, PreviewsTidyUpAndEndWellOnATmpfs) {
    if (!can_become_a_normal_user()) GTEST_SKIP() << "running as root without setpriv";
    for (const char* tool : {"bsdtar", "zip"})
        if (!have_program(tool)) GTEST_SKIP() << "no " << tool << " to make the archives with";
    const bool can_mount_tmpfs = ::geteuid() == 0 && have_program("unshare");
    const SharedFolder shared;
    write_file(shared / "note.txt", "eighteen bytes ok\n");
    ASSERT_EQ(run_command({"bsdtar", "--format", "iso9660", "-cf", "a.iso", "note.txt"}, shared.path()).status, 0);
    ASSERT_EQ(run_command({"zip", "-q", "a.zip", "note.txt"}, shared.path()).status, 0);
    const auto text_of = [](const std::string& reply) { return json::parse(reply, nullptr, false).value("text", ""); };
    for (const bool memory_tmpdir : {false, true}) {
        if (memory_tmpdir && !can_mount_tmpfs) continue;
        for (const bool namespaces : {true, false}) {
            SCOPED_TRACE(fmt::format("{} scratch folder on {}", namespaces ? "in namespaces," : "alone,",
                                     memory_tmpdir ? "a tmpfs" : "the disk"));
            // bsdtar writes the member into a folder of its own.
            const std::string iso = previews_as_user({"--archive", (shared / "a.iso").string(), "--index", "0"},
                                                     shared / "a.iso", namespaces, memory_tmpdir, 1);
            ASSERT_TRUE(iso.starts_with("exited 0\n")) << iso;
            EXPECT_EQ(text_of(iso.substr(iso.find('\n') + 1)), "eighteen bytes ok\n") << iso;
            // Where the runs' memory is counted (a sanitizer build has no memory limits).
            if (!memory_tmpdir || !platform::sandbox_support().data_limit) continue;
            constexpr int RUNS = 30;
            const std::string zips = previews_as_user({"--archive", (shared / "a.zip").string(), "--index", "0"},
                                                      shared / "a.zip", namespaces, true, RUNS);
            int good = 0;
            for (std::size_t at = 0; (at = zips.find("exited 0\n", at)) != std::string::npos; ++good) {
                at += std::string_view("exited 0\n").size();
                const std::size_t next = zips.find("exited ", at);
                EXPECT_EQ(text_of(zips.substr(at, next - at)), "eighteen bytes ok\n") << zips.substr(at, next - at);
            }
            EXPECT_EQ(good, RUNS) << zips;
        }
    }
    if (!can_mount_tmpfs) GTEST_SKIP() << "only root can give the runs a tmpfs of their own: only the disk was tried";
}

TEST_F(PreviewCommands, DiskFiles) {
    for (const json& args : {json::object(), json{{"path", ""}}, json{{"path", 5}}}) {
        const json done = host.run("preview_file", args);
        EXPECT_EQ(done["message"], "参数错误: 缺少 path");
        EXPECT_EQ(done["code"], 1);
    }
    const fs::path odd = dir / "a \"quoted\" 名字.txt";
    write_file(odd, "plain words");
    const json done = host.run("preview_file", {{"path", odd.string()}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["result"]["isolated"], true);
    EXPECT_EQ(done["result"]["text"], "plain words");
    EXPECT_EQ(done["result"]["meta"]["name"], "a \"quoted\" 名字.txt");
    const json missing = host.run("preview_file", {{"path", (dir / "gone.txt").string()}});
    EXPECT_EQ(missing["code"], 1);
    const std::string why = missing["message"].get<std::string>();
    EXPECT_TRUE(why.starts_with("io: ")) << why;
    EXPECT_EQ(why.find("预览失败"), std::string::npos) << why;
    EXPECT_EQ(why.find("io: ", 1), std::string::npos) << why;
}

TEST(PreviewJson, Base64MatchesTheStandardVectors) {
    const std::pair<std::string, std::string> rows[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [plain, encoded] : rows) {
        const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
        EXPECT_EQ(edit::base64_encode(bytes), encoded);
    }
}

}  // namespace
}  // namespace qv::test
