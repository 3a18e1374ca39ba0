// What the command bridge needs of the program around it: the window (through the event proxy),
// the bridge log, the settings files and the end of the process. The desktop host implements it;
// tests install a recording fake, so the bridge runs on JSON messages alone. qvbridge implements it
// too (tools/qvbridge/scripted_host.h): a service that would ask the user answers there from
// `canned(name)` (the method's name), one without a visible effect is written down with `record`.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "engine/core/settings.h"

namespace qv::bridge {

// The page's window commands, by their codes on the wire.
enum class WindowCode : int { Drag = 0, Resize = 1, Minimize = 2, ToggleMaximize = 3 };

// One native file dialog: what it picks, the filters it offers (a label and extensions without
// dots) and the file name a save dialog starts with.
enum class FileDialogKind { OpenFile, OpenFiles, Folder, Save };
struct FileDialogFilter {
    std::string label;
    std::vector<std::string> extensions;
    friend bool operator==(const FileDialogFilter&, const FileDialogFilter&) = default;
};
struct FileDialogRequest {
    FileDialogKind kind = FileDialogKind::OpenFile;
    std::vector<FileDialogFilter> filters;
    std::string file_name;
};

// The text of every refusal of the desktop to open a path or address.
inline constexpr std::string_view SHELL_OPEN_FAILED = "系统未能打开该路径（可能缺少关联程序）";

class HostLink {
public:
    virtual ~HostLink() = default;
    // Whether the event proxy to the UI thread exists yet.
    virtual bool has_proxy() = 0;
    // Queues a script for the page; false when the event loop is gone.
    virtual bool eval_script(std::string script) = 0;
    virtual bool show_window() = 0;
    virtual bool window_command(WindowCode code) = 0;
    // One line of the bridge log; failures are the host's to swallow.
    virtual void log(std::string_view line) = 0;
    // An internal fault ("file:line:column: message") for the panic log.
    virtual void panic(std::string_view description);
    // Where the settings and the recent list are kept.
    virtual SettingsFiles settings_files() = 0;
    // The running program's own file: the preview program and the self-extractor stub are looked
    // for beside it. Empty when the system cannot tell.
    virtual std::filesystem::path program_path();
    // Opens a path or a web address with the desktop's default program; does not wait for it.
    // Without a desktop: InvalidArgument SHELL_OPEN_FAILED.
    virtual Status open_with_default(const std::string& text);
    // Shows a file selected in the file manager, or its folder.
    virtual Status reveal(const std::filesystem::path& path);
    // The files on the clipboard, in order; empty when it holds none.
    virtual std::vector<std::filesystem::path> clipboard_files();
    // The chosen paths; empty when the dialog was cancelled (or no window exists).
    virtual std::vector<std::filesystem::path> pick(const FileDialogRequest& request);
    // Lets the user drag `paths` out of the window while the first mouse button is held: whether
    // a target took them, or why the drag could not start. Without a window nothing is dropped.
    virtual std::expected<bool, std::string> drag_out(const std::vector<std::filesystem::path>& paths);
    // Applies the page's theme choice to the window frame: "light", "dark", else the system's.
    virtual void apply_theme(std::string_view mode);
    // Ends the process at once with status 0, without static destructors; a fake may return.
    virtual void end_process() = 0;
};

// Installs the host (kept for the life of the process; nullptr falls back to a host without a
// window whose events are dropped).
void set_host_link(HostLink* link);
HostLink& host_link();

// The extraction limits of the user's settings, read afresh for one command. They bound the
// copies handed to other programs (open-with, drag-out), which may come from an archive someone
// sent: a bomb opened one entry at a time stops there. Edits and conversions run without them.
ExtractLimits user_limits();

}  // namespace qv::bridge
