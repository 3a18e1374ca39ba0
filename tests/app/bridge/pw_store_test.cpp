// Remembered passwords: the store file's form, lookups that fail quietly, the sealed blobs and
// their key, concurrent changes, and the commands that reach them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/bridge/pw_store.h"
#include "app/bridge/recording_host.h"
#include "app/update/update_env.h"
#include "platform/secret_box.h"

namespace qv::test {
namespace {

using json = nlohmann::json;
using bridge::get_saved_password;
using bridge::set_saved_password;

// Gives the permission bits of the entry itself, since lstat doesn't follow a symbolic link. A
// failed lstat marks the test failed but doesn't stop it, and the zeroed struct then yields 0.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Member order matters: data is built before host and destroyed after it, so the host closes its
// session and unlinks itself while the scratch data folder is still in place. The two paths are
// asked for again on each call.
class PasswordStore : public ::testing::Test {
protected:
    ScratchUpdateDir data;  // the key lives in the scratch data folder
    RecordingHost host;
    fs::path store() const { return bridge::pw_store_path(); }
    fs::path key() const { return platform::secret_key_path(); }
};

// The archive path is a plain string key: a change of case or of slash direction makes it another
// key. Setting nullopt removes the entry, and an unknown or empty path reads as nullopt.
TEST_F(PasswordStore, PathsMatchExactly) {
    ASSERT_TRUE(set_saved_password(R"(D:\a.zip)", "s3cret 密码"));
    EXPECT_EQ(get_saved_password(R"(D:\a.zip)"), "s3cret 密码");
    EXPECT_EQ(get_saved_password(R"(d:\a.zip)"), std::nullopt);
    EXPECT_EQ(get_saved_password("D:/a.zip"), std::nullopt);
    EXPECT_EQ(get_saved_password(""), std::nullopt);
    ASSERT_TRUE(set_saved_password(R"(D:\a.zip)", std::nullopt));
    EXPECT_EQ(get_saved_password(R"(D:\a.zip)"), std::nullopt);
}

TEST_F(PasswordStore, FileIsCompactSortedUpperHex) {
    ASSERT_TRUE(set_saved_password("b.zip", "two"));
    ASSERT_TRUE(set_saved_password("a.zip", "one"));
    // Saved out of order (b, a, c), so the sorted text can't come from insertion order. The quote,
    // tab and control byte force JSON escapes; the hex escape ends at the dot, which is no hex
    // digit.
    ASSERT_TRUE(set_saved_password("c\"\t\x01.zip", "three"));
    const std::string text = read_file(store());
    // The raw string needs its own delimiter because the pattern itself contains a closing
    // parenthesis followed by a quote. regex_match must cover the whole text, so a blank or a
    // final newline in the store would fail.
    static const std::regex FORM(
        R"re(\{"a\.zip":"([0-9A-F]+)","b\.zip":"([0-9A-F]+)","c\\"\\t\\u0001\.zip":"([0-9A-F]+)"\})re");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(text, parts, FORM)) << text;
    // Part 0 is the whole match, so the blobs start at 1. Two digits make one byte, hence the even
    // length.
    for (std::size_t i = 1; i < parts.size(); ++i) EXPECT_EQ(parts[i].length() % 2, 0);
    EXPECT_EQ(get_saved_password("c\"\t\x01.zip"), "three");
    EXPECT_EQ(mode_of(store()), 0600u);
    EXPECT_EQ(mode_of(key()), 0600u);
    EXPECT_EQ(mode_of(key().parent_path()), 0700u);
}

TEST_F(PasswordStore, DamagedStoresAndValuesReadAsNothing) {
    ASSERT_TRUE(set_saved_password("a.zip", "pw"));
    const json good = json::parse(read_file(store()));
    const std::string blob = good["a.zip"];
    std::string flipped = blob;
    // Digit 10 is the high half of byte 5. The result is still valid hex of the same length, so
    // only opening the sealed blob can reveal the change.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    // The first three rows spoil one value inside valid JSON; the last three spoil the text as a
    // whole. In the last row the a.zip blob is intact, yet it must not be returned.
    const std::pair<std::string, std::string> rows[] = {
        {"odd length", json{{"a.zip", blob.substr(1)}}.dump()},
        {"not hex", json{{"a.zip", "ZZ" + blob.substr(2)}}.dump()},
        {"one changed byte", json{{"a.zip", flipped}}.dump()},
        {"trailing text", good.dump() + "x"},
        {"not an object", "[1]"},
        {"not UTF-8", "{\"a.zip\":\"" + blob + "\",\"\xff\":\"00\"}"},
    };
    for (const auto& [name, text] : rows) {
        SCOPED_TRACE(name);
        write_file(store(), text);
        EXPECT_EQ(get_saved_password("a.zip"), std::nullopt);
    }
    // The next change writes a store of only what was set since.
    ASSERT_TRUE(set_saved_password("new.zip", "n"));
    // The save started from the last row's text, which isn't UTF-8, so its a.zip entry wasn't
    // carried over.
    EXPECT_EQ(json::parse(read_file(store())).size(), 1u);
    // Lower-case hex still reads.
    std::string lower = blob;
    // tolower is defined only for unsigned char values and EOF, hence the inner cast.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    write_file(store(), json{{"a.zip", lower}}.dump());
    EXPECT_EQ(get_saved_password("a.zip"), "pw");
}

TEST_F(PasswordStore, MalformedValueDropsOnlyItself) {
    ASSERT_TRUE(set_saved_password("a.zip", "pw"));
    const std::string blob = json::parse(read_file(store()))["a.zip"];
    // Values that aren't strings (b.zip, c.zip) are dropped when the store is next written. A
    // string that isn't hex (d.zip) can't be opened but is kept as it stands, so the save below
    // leaves three entries: a, d and new.
    write_file(store(), R"({"a.zip":")" + blob + R"(","b.zip":5,"c.zip":{"x":1},"d.zip":"ZZ"})");
    EXPECT_EQ(get_saved_password("a.zip"), "pw");
    EXPECT_EQ(get_saved_password("b.zip"), std::nullopt);
    ASSERT_TRUE(set_saved_password("new.zip", "n"));
    const json kept = json::parse(read_file(store()));
    EXPECT_EQ(kept.size(), 3u) << kept.dump();
    EXPECT_EQ(kept["d.zip"], "ZZ");
    EXPECT_EQ(get_saved_password("a.zip"), "pw");
    EXPECT_EQ(get_saved_password("new.zip"), "n");
}

TEST_F(PasswordStore, BlobsOpenOnlyWithTheirKeyAndAssociatedBytes) {
    ASSERT_TRUE(set_saved_password("a.zip", "pw"));
    const std::string stored = read_file(store());
    // Seals directly with the key file that the save above created, so the blob's layout and its
    // associated bytes can be tested without the store.
    const auto blob = platform::seal_secret(key(), std::vector<std::uint8_t>{'x'}, bridge::PASSWORD_ENTROPY);
    ASSERT_TRUE(blob);
    EXPECT_EQ((*blob)[0], 1);
    // One byte of plain text gives 30 bytes in all: a fixed 29 more than its input.
    EXPECT_EQ(blob->size(), 1u + 12 + 1 + 16);
    std::array<std::uint8_t, 48> other = bridge::PASSWORD_ENTROPY;
    // A single changed bit in the associated bytes is enough to refuse the blob. The next open,
    // with the right bytes, shows that nothing else was wrong with it.
    other[0] ^= 1;
    EXPECT_EQ(platform::open_secret(key(), *blob, other), std::nullopt);
    EXPECT_EQ(platform::open_secret(key(), *blob, bridge::PASSWORD_ENTROPY), std::vector<std::uint8_t>{'x'});

    // Another user's key (here: a new key) opens nothing stored before.
    fs::remove(key());
    ASSERT_TRUE(set_saved_password("b.zip", "other"));
    // The b.zip save made a new key and also rewrote the store, so the old text is put back to
    // pair the old blob with the new key.
    write_file(store(), stored);
    EXPECT_EQ(get_saved_password("a.zip"), std::nullopt);
}

TEST_F(PasswordStore, KeyFileMustBeOursAndPrivate) {
    ASSERT_TRUE(set_saved_password("a.zip", "pw"));
    ::chmod(key().c_str(), 0644);
    // A lookup hides the reason and just finds nothing, while a save returns an error naming the
    // key file and what is wrong with it.
    EXPECT_EQ(get_saved_password("a.zip"), std::nullopt);
    auto refused = set_saved_password("b.zip", "pw");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), key().string() + ": 密钥文件权限为 0644，只允许本人读写（0600）");
    ::chmod(key().c_str(), 0600);
    // The refused save neither replaced the key nor harmed the store: with the mode restored, the
    // old password opens again.
    EXPECT_EQ(get_saved_password("a.zip"), "pw");

    // The rename keeps the file's content and its 0600 mode, so the link is the only thing left to
    // refuse.
    const fs::path real = key().string() + ".real";
    fs::rename(key(), real);
    fs::create_symlink(real, key());
    EXPECT_EQ(get_saved_password("a.zip"), std::nullopt);
    refused = set_saved_password("b.zip", "pw");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), key().string() + ": 密钥文件是符号链接，已拒绝使用");
}

TEST_F(PasswordStore, EmptyPathAndClear) {
    auto empty = set_saved_password("", "pw");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "参数错误: 缺少压缩包路径");
    // The empty path is refused before anything is written.
    EXPECT_FALSE(fs::exists(store()));
    EXPECT_TRUE(bridge::clear_saved_passwords());
    // Forgetting a path that was never stored still writes the store, as an empty object. Clearing
    // removes the file itself, and succeeds when there is none.
    ASSERT_TRUE(set_saved_password("x.zip", std::nullopt));
    EXPECT_EQ(read_file(store()), "{}");
    EXPECT_TRUE(bridge::clear_saved_passwords());
    EXPECT_FALSE(fs::exists(store()));
}

TEST_F(PasswordStore, ConcurrentChangesAllLand) {
    // The threads write p000 to p049 and p050 to p099. No name is shared, so a count below 100
    // means one change overwrote another.
    auto writer = [this](int first) {
        for (int i = first; i < first + 50; ++i) {
            const json done = host.run("pw_set", {{"path", fmt::format("p{:03}.zip", i)}, {"password", "pw"}});
            EXPECT_EQ(done["ok"], true);
        }
    };
    std::thread a(writer, 0), b(writer, 50);
    a.join();
    b.join();
    EXPECT_EQ(bridge::load_pw_store().size(), 100u);
}

// Two processes saving at once: each read-change-write holds the store for itself, so every save
// reported as saved is in the file.
TEST_F(PasswordStore, ProcessesSavingAtOnceKeepEverything) {
    // Saved before the fork, so both children start with the store and its key already in place.
    ASSERT_TRUE(set_saved_password("first.zip", "pw"));
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int first : {0, 40}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            // read returns at end of file only when every copy of the write end is closed: the
            // parent's and each child's own. A child that kept its copy would wait forever.
            char byte;
            (void)::read(gate[0], &byte, 1);  // both start together once the gate closes
            // The count is the exit status; at most 40, it fits the 8 bits that waitpid reports.
            // _exit ends the child without running the fixture's destructors or the rest of the
            // tests.
            int failures = 0;
            for (int i = first; i < first + 40; ++i)
                if (!set_saved_password(fmt::format("p{:03}.zip", i), fmt::format("pw{}", i))) ++failures;
            ::_exit(failures);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed: " << status;
    }
    // 40 from each child and first.zip make 81.
    EXPECT_EQ(bridge::load_pw_store().size(), 81u);
    EXPECT_EQ(get_saved_password("p000.zip"), "pw0");
    EXPECT_EQ(get_saved_password("p079.zip"), "pw79");
}

TEST_F(PasswordStore, Commands) {
    EXPECT_EQ(host.run("pw_set", {{"path", "a.zip"}, {"password", "hunter2-secret"}})["result"],
              json({{"saved", true}}));
    const json got = host.run("pw_get", {{"path", "a.zip"}});
    EXPECT_EQ(got["result"]["password"], "hunter2-secret");
    // The password travels in both the command and its answer, but must not show up in the bridge
    // log.
    for (const std::string& line : host.log_lines()) EXPECT_EQ(line.find("hunter2-secret"), std::string::npos) << line;
    // An unknown path and a missing one both answer null.
    EXPECT_EQ(host.run("pw_get", {{"path", "b.zip"}})["result"]["password"], nullptr);
    EXPECT_EQ(host.run("pw_get")["result"]["password"], nullptr);

    const json empty = host.run("pw_set", {{"path", ""}, {"password", "x"}});
    EXPECT_EQ(empty["ok"], false);
    EXPECT_EQ(empty["message"], "参数错误: 缺少压缩包路径");

    ASSERT_TRUE(set_saved_password("b.zip", "b"));
    EXPECT_EQ(host.run("pw_set", {{"path", "b.zip"}})["ok"], true);  // no password: forgets it
    EXPECT_EQ(get_saved_password("b.zip"), std::nullopt);
    // With a path, pw_clear forgets that entry and leaves the file in place. With an empty or
    // absent path, as in the loop below, it deletes the whole store.
    EXPECT_EQ(host.run("pw_clear", {{"path", "a.zip"}})["result"], json({{"cleared", true}}));
    EXPECT_EQ(get_saved_password("a.zip"), std::nullopt);
    EXPECT_TRUE(fs::exists(store()));
    for (const json& args : {json{{"path", ""}}, json::object()}) {
        // Each round needs a new entry, because the round before removed the file.
        ASSERT_TRUE(set_saved_password("c.zip", "c"));
        EXPECT_EQ(host.run("pw_clear", args)["ok"], true);
        EXPECT_FALSE(fs::exists(store()));
    }
}

}  // namespace
}  // namespace qv::test
