// The program's place in the desktop, through the page's commands: the file association (a
// desktop entry and mimeapps.list, checked with GIO, xdg-mime and desktop-file-validate) and the
// file-manager menus that tools/desktop/install.sh writes. Everything lives in scratch XDG folders.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include "app/bridge/desktop_assoc.h"
#include "app/bridge/host_link.h"
#include "app/bridge/shell_integration.h"
#include "app/bridge/recording_host.h"
#include "support/test_support.h"

namespace qv::test {
namespace {

using json = nlohmann::json;

// Sets a variable, or removes it when value is nullopt, and puts the former state back at the end
// of the scope. The environment belongs to the whole process and child programs inherit it, so
// guards for one variable must end in reverse order of their start.
class EnvGuard {
public:
    EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
        // The old value is copied into a string because the pointer from getenv may stop being
        // valid once setenv runs. An empty old_ means the variable was not set, which differs from
        // set to an empty string.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvGuard() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, at a moment nobody chose.
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the guard; the callers pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Scratch XDG folders, a program folder with every character a desktop entry must escape, and a
// recorder standing in for the program: it writes its arguments, one per line, to `record`.
struct Desktop {
    // Members are initialised in the order written, so scratch comes before the paths built from
    // it, and the guards before host. Destruction runs backwards: host goes while the scratch
    // environment is still in force.
    ScratchDir scratch;
    fs::path data = scratch / "data";
    fs::path config = scratch / "config";
    fs::path bin = scratch / "程序 a\"b$c`d\\e#f";
    fs::path program = bin / "quarvel";
    fs::path record = scratch / "record.txt";
    EnvGuard data_env{"XDG_DATA_HOME", data.string()};
    EnvGuard config_env{"XDG_CONFIG_HOME", config.string()};
    // Only the scratch folder and the system's MIME database: no installed application interferes.
    EnvGuard dirs_env{"XDG_DATA_DIRS", (scratch / "system").string() + ":/usr/share"};
    // Removed so that a value from the caller's own environment cannot reach the commands; a test
    // that needs the variable sets it with a guard of its own.
    EnvGuard dev_env{"QUARVEL_DEV", std::nullopt};
    RecordingHost host;

    Desktop() {
        fs::create_directories(data);
        fs::create_directories(config);
        fs::create_directories(scratch / "system" / "applications");
        make_recorder(program);
        host.program = program;
    }

    // Any path can become a recorder, and all of them write to the same record. The redirection
    // empties the file first, so the record holds the last run only: the arguments "a b" and "c"
    // leave "a b" and "c" on two lines.
    void make_recorder(const fs::path& path) const {
        fs::create_directories(path.parent_path());
        write_file(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() + "'\n");
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }

    // An empty result means either that nothing ran or that it ran without arguments.
    std::string recorded() const { return fs::exists(record) ? read_file(record) : std::string{}; }
    fs::path desktop_file() const { return data / "applications" / "quarvel.desktop"; }
    fs::path mimeapps() const { return config / "mimeapps.list"; }
};

// The program path a key file's Exec line gives back under GLib's rules: the string value
// unescaped, then split as GLib splits a command line.
std::string key_text(const fs::path& file, const char* group, const char* key) {
    // An unreadable file, a missing group or a missing key gives an empty text, so the caller's
    // comparison fails with a readable message.
    GKeyFile* keys = g_key_file_new();
    std::string text;
    if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar* value = g_key_file_get_string(keys, group, key, nullptr);
        if (value) text = value;
        g_free(value);
    }
    g_key_file_free(keys);
    return text;
}

// Decodes Exec in the two steps its writer had to encode for: the key file's own backslash escapes
// first, then the shell-style quoting. Only argv[0] is returned, so further arguments do not
// matter. A mistake in either layer changes the odd folder name and shows up in the comparison; a
// failed load or parse gives an empty string.
std::string exec_program(const fs::path& file, const char* group) {
    GKeyFile* keys = g_key_file_new();
    std::string program;
    if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(keys, group, "Exec", nullptr);
        gint argc = 0;
        gchar** argv = nullptr;
        if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr) && argc > 0) program = argv[0];
        // argv and exec are still null when a step above failed; both GLib calls accept that.
        g_strfreev(argv);
        g_free(exec);
    }
    g_key_file_free(keys);
    return program;
}

TEST(FileAssociation, InstallRegistersWithGioAndXdgAndOpensThroughTheProgram) {
    Desktop d;
    // Without an install argument the command installs.
    const json reply = d.host.run("assoc_toggle");
    EXPECT_EQ(reply["result"], (json{{"installed", true}, {"ran", true}}));

    const CommandResult validate = run_command({"desktop-file-validate", d.desktop_file().string()});
    EXPECT_EQ(validate.status, 0);
    // The validator can print warnings and still exit with 0, so the output has to be empty as
    // well.
    EXPECT_EQ(validate.output, "");
    EXPECT_EQ(exec_program(d.desktop_file(), "Desktop Entry"), d.program.string());

    // The install adds an association but names no default, as MimeListsTable shows. Quarvel
    // becomes the default here only because mimeapps.list names no other one; the next test covers
    // the opposite case.
    const CommandResult gio_mime = run_command({"gio", "mime", "application/zip"});
    EXPECT_NE(gio_mime.output.find("Default application for “application/zip”: quarvel.desktop"), std::string::npos)
        << gio_mime.output;
    const CommandResult xdg = run_command({"xdg-mime", "query", "default", "application/zip"});
    EXPECT_EQ(xdg.output, "quarvel.desktop\n");

    const fs::path archive = d.scratch / "my archive.zip";
    // Four signature bytes and 18 zeros make the 22-byte end record that alone is a valid empty
    // ZIP. The space in the file name shows whether the path arrives as one argument.
    write_file(archive, "PK\x05\x06" + std::string(18, '\0'));
    EXPECT_EQ(run_command({"gio", "open", archive.string()}).status, 0);
    // gio open does not wait for the program it starts, so the record is polled for up to 100
    // times 50 ms, five seconds in all.
    for (int i = 0; i < 100 && d.recorded().empty(); ++i) ::usleep(50'000);
    EXPECT_EQ(d.recorded(), archive.string() + "\n");
}

TEST(FileAssociation, AnotherDefaultStaysAndForeignLinesSurviveUninstall) {
    Desktop d;
    // GIO passes over a default whose desktop entry it cannot find, so other.desktop has to exist
    // in one of the searched folders.
    const fs::path other = d.scratch / "system" / "applications" / "other.desktop";
    write_file(other, "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %f\n"
                      "MimeType=application/zip;\n");
    // Mixes what a rewrite could easily lose: a comment, blank lines, a default without a closing
    // semicolon, types that are not Quarvel's and a section of removals. The uninstall below must
    // give back exactly these bytes.
    const std::string foreign =
        "# kept\n[Default Applications]\napplication/zip=other.desktop\ntext/plain=gedit.desktop;\n\n"
        "[Added Associations]\napplication/zip=other.desktop;\ntext/plain=gedit.desktop;\n\n"
        "[Removed Associations]\nimage/png=viewer.desktop;\n";
    write_file(d.mimeapps(), foreign);

    EXPECT_EQ(d.host.run("assoc_toggle", {{"install", "yes"}})["result"]["ran"], true);  // not a bool: installs
    EXPECT_EQ(run_command({"xdg-mime", "query", "default", "application/zip"}).output, "other.desktop\n");
    const CommandResult gio_mime = run_command({"gio", "mime", "application/zip"});
    EXPECT_NE(gio_mime.output.find("Default application for “application/zip”: other.desktop"), std::string::npos);
    EXPECT_NE(gio_mime.output.find("quarvel.desktop"), std::string::npos);
    const std::string installed = read_file(d.mimeapps());
    // Quarvel goes after the application already listed, so that one keeps its precedence.
    EXPECT_NE(installed.find("application/zip=other.desktop;quarvel.desktop;\n"), std::string::npos) << installed;
    EXPECT_NE(installed.find("[Default Applications]\napplication/zip=other.desktop\n"), std::string::npos);

    EXPECT_EQ(d.host.run("assoc_toggle", {{"install", false}})["result"],
              (json{{"installed", false}, {"ran", true}}));
    EXPECT_FALSE(fs::exists(d.desktop_file()));
    // The lines the install added for further types have to vanish whole, while the shared
    // application/zip line only loses its quarvel.desktop item.
    EXPECT_EQ(read_file(d.mimeapps()), foreign);
    EXPECT_EQ(d.host.run("assoc_get")["result"], (json{{"installed", false}}));
}

TEST(FileAssociation, MovedProgramIsFollowedAndUnwritablePathsAreRefused) {
    Desktop d;
    ASSERT_EQ(d.host.run("assoc_toggle", {{"install", true}})["result"]["installed"], true);
    // Only the host's program path changes, as if the folder had been moved. The query that
    // follows must itself rewrite Exec to the new place, since no further install is run.
    d.host.program = d.scratch / "moved" / "quarvel";
    d.make_recorder(d.host.program);
    EXPECT_EQ(d.host.run("assoc_get")["result"], (json{{"installed", true}}));
    EXPECT_EQ(exec_program(d.desktop_file(), "Desktop Entry"), d.host.program.string());

    // The second Desktop's guards take over the environment while the first one is still alive;
    // being destroyed first, they hand it back in the right order.
    Desktop percent;
    percent.host.program = percent.scratch / "100%" / "quarvel";
    percent.make_recorder(percent.host.program);
    // In an Exec line a percent sign starts a field code, so this program path is refused. Neither
    // the desktop entry nor mimeapps.list may be written before that is decided.
    EXPECT_EQ(percent.host.run("assoc_toggle")["result"], (json{{"installed", false}, {"ran", false}}));
    EXPECT_FALSE(fs::exists(percent.desktop_file()));
    EXPECT_FALSE(fs::exists(percent.mimeapps()));
}

TEST(FileAssociation, MimeListsTable) {
    struct Row {
        const char* before;
        bool install;
        const char* after;
    };
    // Built from the program's own type list, so a type added there needs no change here.
    const std::string ours = [] {
        std::string lines;
        for (auto type : bridge::ASSOC_MIME_TYPES) lines += std::string(type) + "=quarvel.desktop;\n";
        return lines;
    }();
    // A null after marks an install row, checked by its properties instead of its full text. In
    // the removal rows a line left without applications goes away, x/y stays because it is not one
    // of the associated types, and a line under Default Applications is left alone even when it
    // names quarvel.desktop.
    const Row rows[] = {
        {"", true, nullptr},
        {"[Added Associations]\napplication/zip=a.desktop\n", true, nullptr},
        {"[Added Associations]\napplication/zip=quarvel.desktop;a.desktop;\n", false,
         "[Added Associations]\napplication/zip=a.desktop;\n"},
        {"[Added Associations]\napplication/zip=quarvel.desktop;\nx/y=quarvel.desktop;\n", false,
         "[Added Associations]\nx/y=quarvel.desktop;\n"},
        {"[Default Applications]\napplication/zip=quarvel.desktop\n", false,
         "[Default Applications]\napplication/zip=quarvel.desktop\n"},
    };
    for (const Row& row : rows) {
        const std::string out = bridge::mimeapps_with_quarvel(row.before, row.install);
        if (row.after) {
            EXPECT_EQ(out, row.after) << row.before;
        } else {
            EXPECT_NE(out.find("[Added Associations]\n"), std::string::npos) << out;
            for (auto type : bridge::ASSOC_MIME_TYPES)
                EXPECT_NE(out.find(std::string(type) + "="), std::string::npos) << type;
            EXPECT_EQ(bridge::mimeapps_with_quarvel(out, true), out) << "installing twice changes nothing";
        }
    }
    EXPECT_EQ(bridge::mimeapps_with_quarvel("", true), "[Added Associations]\n" + ours);
}

TEST(ShellIntegration, ScriptPlacesAndArguments) {
    Desktop d;
    // No script lies beside the program or in a scripts folder yet, so the command reports that
    // nothing ran instead of failing.
    EXPECT_EQ(d.host.run("shell_install")["result"], (json{{"integrated", false}, {"ran", false}}));
    EXPECT_EQ(d.recorded(), "");

    // Only beside the program: used. The fake scripts record their arguments.
    const std::string recorder = "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                 d.record.string() + "'\n";
    // The recorder writes $0 first, so the record tells which copy of a script ran and not just
    // its arguments.
    write_file(d.bin / "install.sh", recorder);
    write_file(d.bin / "uninstall.sh", recorder);
    EnvGuard dev{"QUARVEL_DEV", "1"};
    EXPECT_EQ(d.host.run("shell_install")["result"]["ran"], true);
    // With QUARVEL_DEV set to 1 the install script gets --self-sign; the uninstall script gets no
    // argument although the variable is still set.
    EXPECT_EQ(d.recorded(), (d.bin / "install.sh").string() + "\n--self-sign\n");
    EXPECT_EQ(d.host.run("shell_uninstall")["result"]["ran"], true);
    EXPECT_EQ(d.recorded(), (d.bin / "uninstall.sh").string() + "\n");

    // A scripts folder wins.
    fs::create_directories(d.bin / "scripts");
    write_file(d.bin / "scripts" / "uninstall.sh", recorder);
    EXPECT_EQ(d.host.run("shell_uninstall")["result"]["ran"], true);
    EXPECT_EQ(d.recorded(), (d.bin / "scripts" / "uninstall.sh").string() + "\n");

    // Any entry named with the prefix counts, a plain file too.
    fs::create_directories(d.data / "quarvel" / "packages");
    write_file(d.data / "quarvel" / "packages" / "Quarvel.Archiver_x", "");
    // The fake scripts installed nothing, so this answer comes from the data folder alone.
    EXPECT_EQ(d.host.run("shell_integrated")["result"], (json{{"integrated", true}}));
}

TEST(ShellIntegration, RealScriptsAddAndRemoveTheMenus) {
    Desktop d;
    fs::create_directories(d.bin / "scripts");
    for (const char* name : {"install.sh", "uninstall.sh", "common.sh"})
        fs::copy_file(fs::path(QV_SOURCE_DIR) / "tools" / "desktop" / name, d.bin / "scripts" / name);

    // The extraction item opens the extraction dialog and is named for that in every file
    // manager; the script an earlier install left under the old name goes.
    const fs::path scripts = d.data / "nautilus" / "scripts";
    fs::create_directories(scripts);
    write_file(scripts / "智能解压 (Quarvel)", "#!/bin/sh\n");
    EXPECT_EQ(d.host.run("shell_install")["result"], (json{{"integrated", true}, {"ran", true}}));
    const std::string extract_name = "用 Quarvel 解压…";
    const fs::path script = scripts / extract_name;
    ASSERT_TRUE(fs::exists(script));
    EXPECT_FALSE(fs::exists(scripts / "智能解压 (Quarvel)"));
    const fs::path kde = d.data / "kio" / "servicemenus" / "quarvel.desktop";
    const fs::path nemo = d.data / "nemo" / "actions" / "quarvel-extract.nemo_action";
    EXPECT_EQ(key_text(kde, "Desktop Action quarvelExtract", "Name"), extract_name);
    EXPECT_EQ(key_text(nemo, "Nemo Action", "Name"), extract_name);
    // As Nautilus runs it: in the shown folder, with the chosen names as arguments.
    const std::string a = (d.scratch / "a b.zip").string(), b = (d.scratch / "c  d.7z").string();
    // The names are relative and name no existing files, so the script itself must join them to
    // the working folder. The two spaces in the second name would shrink to one if the shell split
    // it into words.
    const CommandResult run = run_command({script.string(), "a b.zip", "c  d.7z"}, d.scratch.path());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(d.recorded(), "--extract\n" + a + "\n" + b + "\n");

    // Each file manager's file has to carry the odd program path through its own escaping and give
    // it back unchanged.
    EXPECT_EQ(exec_program(d.data / "kio" / "servicemenus" / "quarvel.desktop", "Desktop Action quarvelExtract"),
              d.program.string());
    EXPECT_EQ(exec_program(d.data / "nemo" / "actions" / "quarvel-extract.nemo_action", "Nemo Action"),
              d.program.string());
    EXPECT_EQ(exec_program(d.data / "nemo" / "actions" / "quarvel-open.nemo_action", "Nemo Action"),
              d.program.string());

    // Removing also takes the old name's script.
    write_file(scripts / "智能解压 (Quarvel)", "#!/bin/sh\n");
    EXPECT_EQ(d.host.run("shell_uninstall")["result"], (json{{"integrated", false}, {"ran", true}}));
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(d.data))
        if (!entry.is_directory()) left.push_back(entry.path().string());
    // Empty folders may stay behind, files may not. The message is only evaluated on failure, so
    // front() is never called on an empty list.
    EXPECT_TRUE(left.empty()) << left.front();
}

// Whatever a chosen name holds (line breaks, a leading dash, an option's text), the program gets
// it as one argument and as an absolute path, never as an option of its own.
TEST(ShellIntegration, NautilusScriptsPassEachNameAsOneAbsolutePath) {
    Desktop d;
    fs::create_directories(d.bin / "scripts");
    for (const char* name : {"install.sh", "uninstall.sh", "common.sh"})
        fs::copy_file(fs::path(QV_SOURCE_DIR) / "tools" / "desktop" / name, d.bin / "scripts" / name);
    ASSERT_EQ(d.host.run("shell_install")["result"]["integrated"], true);
    // The program stand-in: its arguments, each ended by a NUL byte.
    write_file(d.program, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + d.record.string() + "'\n");

    const fs::path shown = d.scratch / "shown";
    // Split at its line break, the first name would yield the option --apply-update; the third is
    // an option's text as a whole. The last one is absolute and lies outside the shown folder, so
    // it must pass through unchanged.
    const std::vector<std::string> names = {"x\n--apply-update", "y\n--extract", "--extract", "-z.zip", "a b.zip",
                                            (d.scratch / "elsewhere.zip").string()};
    std::string selected;
    for (const std::string& name : names) {
        const fs::path full = name.starts_with('/') ? fs::path(name) : shown / name;
        fs::create_directories(full.parent_path());
        write_file(full, "");
        selected += full.string() + "\n";
    }
    // Nautilus also lists the names, one a line, in its environment; that list is not to be split.
    EnvGuard listed{"NAUTILUS_SCRIPT_SELECTED_FILE_PATHS", selected};
    // The NUL is appended as a character because a C string literal would end at it. The open
    // script passes no option, so its expected text starts with the first path.
    const std::pair<const char*, std::string> scripts[] = {{"用 Quarvel 解压…", std::string("--extract") + '\0'},
                                                           {"用 Quarvel 打开", ""}};
    for (const auto& [script, first] : scripts) {
        SCOPED_TRACE(script);
        std::vector<std::string> command = {(d.data / "nautilus" / "scripts" / script).string()};
        command.insert(command.end(), names.begin(), names.end());
        const CommandResult run = run_command(command, shown);
        EXPECT_EQ(run.status, 0) << run.output;
        // For the first script this becomes --extract, NUL, the shown folder joined with the first
        // name, NUL, and so on. The file called --extract is expected with its folder in front,
        // which keeps it from being read as an option.
        std::string expected = first;
        for (const std::string& name : names)
            expected += (name.starts_with('/') ? fs::path(name) : shown / name).string() + '\0';
        EXPECT_EQ(d.recorded(), expected);
    }
}

}  // namespace
}  // namespace qv::test
