// The program's entry point: tidies what earlier runs left, builds the start address, makes the
// window and the web view, and hands the main thread, now the UI thread, to the event loop.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/host/app_dirs.h"
#include "app/host/bridge_link.h"
#include "app/host/gtk/desktop.h"
#include "app/host/gtk/host_window.h"
#include "app/host/gtk/web_view.h"
#include "app/host/logs.h"
#include "app/host/page_server.h"
#include "app/host/recovery.h"
#include "app/host/start_purge.h"
#include "app/host/start_url.h"
#include "app/version.h"
#include "app/update/auto_check.h"
#include "app/update/helper.h"
#include "app/update/https_client.h"
#include "app/update/update_dir.h"
#include "platform/file.h"
#include "platform/private_file.h"

namespace qv::host {
namespace {

constexpr int WINDOW_WIDTH = 920;
constexpr int WINDOW_HEIGHT = 600;
constexpr auto SHOW_FALLBACK_DELAY = std::chrono::seconds(6);
constexpr int ICON_SIZE = 64;

// The window shows itself after a few seconds whether or not the page asked for it.
void show_fallback() {
    std::this_thread::sleep_for(SHOW_FALLBACK_DELAY);
    send_user_event(ShowWindow{});
}

// The window icon: the page's logo at 64 x 64.
GdkPixbuf* make_window_icon() {
    auto logo = serve_asset("quarvel://local/logo.png").bytes();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* icon = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(logo.data()), logo.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader))
            icon = gdk_pixbuf_scale_simple(full, ICON_SIZE, ICON_SIZE, GDK_INTERP_BILINEAR);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return icon;
}

GtkWindow* create_window() {
    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    if (!window) return nullptr;
    gtk_window_set_title(window, fmt::format("Quarvel v{}", CURRENT_VERSION).c_str());
    gtk_window_set_default_size(window, WINDOW_WIDTH, WINDOW_HEIGHT);
    GdkGeometry limits{};
    limits.min_width = WINDOW_WIDTH;
    limits.min_height = WINDOW_HEIGHT;
    gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(window, FALSE);
    if (GdkPixbuf* icon = make_window_icon()) {
        gtk_window_set_icon(window, icon);
        g_object_unref(icon);
    }
    return window;
}

int run(int argc, char** argv) {
    install_panic_hook();
    std::vector<std::string> args(argv, argv + argc);
    // Helper mode only from the first argument, where the apply step puts it: the same text
    // further on (a file's name, say) never turns a start into an install.
    if (args.size() > 1 && args[1] == "--apply-update") {
        update::HelperEnv helper;
        if (auto self = platform::current_executable()) helper.self = *self;
        return update::run_apply_helper(std::vector<std::string>(args.begin() + 1, args.end()), helper);
    }

    reset_bridge_log();
    update::init_https();
    install_bridge_link();
    // Tidied while the window is made and shown: a large leftover never holds it back.
    start_purge();
    const FileTime now = platform::filetime_now();
    if (auto executable = platform::current_executable()) recover_update_backups(*executable, now);
    purge_stale_update_files(update::update_dir(), now);

    if (!gtk_init_check(&argc, &argv)) start_up_fault("无法创建窗口：没有可用的图形显示");
    static HostWindow host;
    install_event_proxy(host);

    const std::string start_url = start_url_from_args(args);

    host.custom_titlebar = CUSTOM_TITLEBAR;
    host.window = create_window();
    if (!host.window) start_up_fault("无法创建窗口");
    connect_window_events(host);

    auto data_dir = choose_webview_data_dir();
    if (!data_dir.empty()) (void)platform::create_folders(data_dir);

    host.view = create_web_view(host, data_dir, system_uses_dark_theme());
    if (!host.view) start_up_fault("无法创建网页视图");
    gtk_container_add(GTK_CONTAINER(host.window), GTK_WIDGET(host.view));
    boot_when_loaded(host);
    webkit_web_view_load_uri(host.view, start_url.c_str());

    std::thread(show_fallback).detach();
    update::write_started_marker();
    update::start_auto_check();
    install_theme_applier(host);
    install_desktop_services(host);
    gtk_main();
    return 0;
}

}  // namespace
}  // namespace qv::host

int main(int argc, char** argv) { return qv::host::run(argc, argv); }
