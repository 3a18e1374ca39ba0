/*
 * Answers the bridge's desktop requests with GTK and GIO. A worker's call is packed with a promise
 * and run on the main context, and the worker blocks on the future until the promise is fulfilled.
 * Opening a file answers at once; revealing, reading the clipboard and file dialogs can finish in
 * a later callback, so their promise travels in a heap object that the callback takes back and
 * frees. Every path must fulfil its promise, or the worker gets a broken-promise exception.
 * Dragging out skips this and does its own hand-over.
 */
#include "app/host/gtk/desktop.h"

#include <cctype>
#include <future>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include "app/host/bridge_link.h"
#include "app/host/gtk/drag_out.h"

namespace qv::host {

namespace {

using Paths = std::vector<std::filesystem::path>;

// Runs `work` on the UI thread; it gets the promise to fulfil, now or from a later callback.
template <class T, class Work>
T on_ui_thread(Work work) {
    struct Call {
        Work work;
        std::promise<T> answer;
    };
    auto* call = new Call{std::move(work), {}};
    // Taken before the hand-over: the UI thread may run the work and free the call before this
    // thread goes on.
    std::future<T> future = call->answer.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            std::unique_ptr<Call> owned(static_cast<Call*>(data));
            owned->work(std::move(owned->answer));
            return G_SOURCE_REMOVE;
        },
        call);
    // Blocks until the answer comes. On the UI thread this would stop the loop that has to deliver
    // a later callback, so call it from a worker.
    return future.get();
}

// Consumes the error: the message is copied before it is freed, and a null error gives the
// fallback.
std::string take_error(GError* error, std::string_view fallback) {
    std::string text = error && error->message ? error->message : std::string(fallback);
    if (error) g_error_free(error);
    return text;
}

// An absolute path becomes a file URI; an http or https address stays as it is.
std::optional<std::string> uri_of(const std::string& text) {
    if (text.starts_with("http://") || text.starts_with("https://")) return text;
    gchar* uri = g_filename_to_uri(text.c_str(), nullptr, nullptr);
    if (!uri) return std::nullopt;
    std::string result(uri);
    g_free(uri);
    return result;
}

// Launches the default program of a URI; GIO's message on failure.
std::optional<std::string> launch_default(const std::string& uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
    return take_error(error, "无法打开");
}

Status shell_open(const std::string& text) {
    const auto uri = uri_of(text);
    // An empty result from launch_default means success; its message on failure is dropped here
    // for the bridge's fixed text.
    if (uri && !launch_default(*uri)) return {};
    return std::unexpected(ArchiveError::invalid_argument(std::string(bridge::SHELL_OPEN_FAILED)));
}

// Lives from the request to the D-Bus reply; the folder's URI is kept in case ShowItems fails.
struct RevealCall {
    std::string folder_uri;
    std::promise<Status> answer;
};

// No file manager answered: its folder is opened instead; only when that fails too is it an error.
void open_folder_instead(RevealCall& call) {
    if (auto failed = launch_default(call.folder_uri))
        call.answer.set_value(std::unexpected(ArchiveError::io_text(*failed)));
    else
        call.answer.set_value(Status{});
}

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back what reveal_on_ui released, so the call is freed on both ways out.
    std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        g_variant_unref(reply);
        call->answer.set_value(Status{});
        return;
    }
    if (error) g_error_free(error);
    open_folder_instead(*call);
}

void reveal_on_ui(const std::filesystem::path& path, std::promise<Status> answer) {
    const auto file_uri = uri_of(path.string());
    const auto folder_uri = uri_of(path.parent_path().string());
    // Checked before the promise moves into the call, since the refusal is answered through it.
    if (!file_uri || !folder_uri) {
        answer.set_value(std::unexpected(ArchiveError::io_text(fmt::format("无法显示 {}", path.string()))));
        return;
    }
    // Owned here until the D-Bus call is made, so the early return without a bus frees it.
    auto call = std::make_unique<RevealCall>(RevealCall{*folder_uri, std::move(answer)});
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (error) g_error_free(error);
        open_folder_instead(*call);
        return;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", file_uri->c_str());
    // Asynchronous, so the window stays responsive while the file manager starts.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_show_items, call.release());
    // The pending call holds its own reference to the connection.
    g_object_unref(bus);
}

void on_clipboard_uris(GtkClipboard*, gchar** uris, gpointer data) {
    std::unique_ptr<std::promise<Paths>> answer(static_cast<std::promise<Paths>*>(data));
    Paths paths;
    // The array is null when the clipboard offers no URIs; the worker then gets an empty list.
    for (gchar** uri = uris; uri && *uri; ++uri) {
        if (!g_str_has_prefix(*uri, "file:")) continue;
        gchar* name = g_filename_from_uri(*uri, nullptr, nullptr);
        if (!name) continue;
        // Names that are not valid UTF-8 cannot reach the page faithfully: they are dropped.
        if (*name && g_utf8_validate(name, -1, nullptr)) paths.emplace_back(name);
        g_free(name);
    }
    answer->set_value(std::move(paths));
}

// The new filter's reference is floating, and the chooser takes it over when the filter is added.
GtkFileFilter* file_filter(const bridge::FileDialogFilter& wanted) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, wanted.label.c_str());
    for (const std::string& extension : wanted.extensions)
        gtk_file_filter_add_pattern(filter, case_blind_pattern(extension).c_str());
    return filter;
}

// A native dialog is not a widget that its parent window owns, so the reference from its creation
// is kept here until the response.
struct DialogCall {
    GtkFileChooserNative* dialog = nullptr;
    std::promise<Paths> answer;
};

void on_dialog_response(GtkNativeDialog*, gint response, gpointer data) {
    std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
    Paths paths;
    // Any other response, such as cancelling, leaves the list empty.
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(call->dialog));
        for (GSList* item = names; item; item = item->next) {
            paths.emplace_back(static_cast<const char*>(item->data));
            g_free(item->data);
        }
        // Frees the list nodes only; the names were freed in the loop.
        g_slist_free(names);
    }
    g_object_unref(call->dialog);
    call->answer.set_value(std::move(paths));
}

void pick_on_ui(GtkWindow* window, const bridge::FileDialogRequest& request, std::promise<Paths> answer) {
    // A window already gone answers as cancelled.
    if (!window) {
        answer.set_value({});
        return;
    }
    // Any kind other than Folder and Save keeps this action, and only OpenFiles allows several
    // files.
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    if (request.kind == bridge::FileDialogKind::Folder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    if (request.kind == bridge::FileDialogKind::Save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, window, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request.kind == bridge::FileDialogKind::OpenFiles);
    if (request.kind == bridge::FileDialogKind::Save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, request.file_name.c_str());
    }
    for (const auto& filter : request.filters) gtk_file_chooser_add_filter(chooser, file_filter(filter));
    // Not modal and not run in a nested loop: several dialogs may be open at once.
    auto* call = new DialogCall{dialog, std::move(answer)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), call);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

class GtkDesktop final : public DesktopServices {
public:
    explicit GtkDesktop(HostWindow& host) : host_(host) {}

    Status open_with_default(const std::string& text) override {
        return on_ui_thread<Status>([text](std::promise<Status> answer) { answer.set_value(shell_open(text)); });
    }
    Status reveal(const std::filesystem::path& path) override {
        return on_ui_thread<Status>([path](std::promise<Status> answer) { reveal_on_ui(path, std::move(answer)); });
    }
    Paths clipboard_files() override {
        return on_ui_thread<Paths>([](std::promise<Paths> answer) {
            gtk_clipboard_request_uris(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_clipboard_uris,
                                       new std::promise<Paths>(std::move(answer)));
        });
    }
    Paths pick(const bridge::FileDialogRequest& request) override {
        // The work reads the window through this pointer on the UI thread, so the null check in
        // pick_on_ui sees its value at that time.
        HostWindow* host = &host_;
        return on_ui_thread<Paths>(
            [host, request](std::promise<Paths> answer) { pick_on_ui(host->window, request, std::move(answer)); });
    }
    std::expected<bool, std::string> drag_out(const Paths& paths) override { return drag_out_files(host_, paths); }

private:
    HostWindow& host_;
};

}  // namespace

// For example, "7z" gives "*.7[zZ]" and "a*" gives "*.[aA][*]": wildcard characters are bracketed
// so that they match themselves.
std::string case_blind_pattern(std::string_view extension) {
    std::string pattern = "*.";
    for (const char c : extension) {
        // isalpha is undefined for negative values other than EOF, which a plain char may hold for
        // bytes above 127.
        const auto ch = static_cast<unsigned char>(c);
        if (std::isalpha(ch))
            pattern += fmt::format("[{}{}]", static_cast<char>(std::tolower(ch)), static_cast<char>(std::toupper(ch)));
        else if (c == '*' || c == '?' || c == '[' || c == ']')
            pattern += fmt::format("[{}]", c);
        else
            pattern += c;
    }
    return pattern;
}

void install_desktop_services(HostWindow& host) {
    // Built on the first call and bound to that window, which must outlive it; a later call
    // installs the same object again.
    static GtkDesktop desktop(host);
    set_desktop_services(&desktop);
}

}  // namespace qv::host
