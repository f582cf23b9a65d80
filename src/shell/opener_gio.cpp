// The URL opener on Linux desktops, through GIO: addresses open in the
// desktop's default handler, and an item to reveal is shown by the file
// manager over D-Bus, or its folder opened. Runs on the UI thread, whose
// event loop carries the asynchronous D-Bus calls.
#include <gio/gio.h>

#include <memory>
#include <string>
#include <utility>

#include "shell/shell.h"

namespace ql::shell {

Result<void> open_in_default_handler(std::string const& address) {
    GError* failure = nullptr;
    if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &failure)) {
        std::string text = "Failed to open URL " + address + ": " + failure->message;
        g_error_free(failure);
        return error(std::move(text));
    }
    return {};
}

namespace {

// One item to show: the file manager is asked to select it; without one that
// answers, its folder is opened instead.
struct ItemToShow {
    std::string item_uri;
    std::string folder_uri;
};

void open_folder_of(std::unique_ptr<ItemToShow> item) {
    // Nobody waits for the answer any more: a failure only reaches the log.
    if (auto opened = open_in_default_handler(item->folder_uri); !opened) g_warning("%s", opened.error_text().c_str());
}

void on_items_shown(GObject* bus, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<ItemToShow> item(static_cast<ItemToShow*>(data));
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &failure);
    if (reply) {
        g_variant_unref(reply);
        return;
    }
    g_error_free(failure);
    open_folder_of(std::move(item));
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<ItemToShow> item(static_cast<ItemToShow*>(data));
    GError* failure = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &failure);
    if (!bus) {
        g_error_free(failure);
        return open_folder_of(std::move(item));
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", item->item_uri.c_str());
    // Started on demand when it is installed but not running.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, on_items_shown, item.release());
    g_object_unref(bus);
}

Result<std::string> file_uri(char const* path) {
    GError* failure = nullptr;
    char* uri = g_filename_to_uri(path, nullptr, &failure);
    if (!uri) {
        std::string text = failure->message;
        g_error_free(failure);
        return error(std::move(text));
    }
    std::string address(uri);
    g_free(uri);
    return address;
}

}  // namespace

Result<void> reveal_in_folder(std::string const& path) {
    auto const failed = [&path](std::string const& reason) {
        return error("Failed to reveal " + path + ": " + reason);
    };
    if (path.find('\0') != std::string::npos || !g_path_is_absolute(path.c_str()))
        return failed("not an absolute path");
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return failed("no such file or folder");
    auto item_uri = file_uri(path.c_str());
    if (!item_uri) return failed(item_uri.error_text());
    // The folder that holds the item; a folder is shown in its parent too.
    char* folder = g_path_get_dirname(path.c_str());
    auto folder_uri = file_uri(folder);
    g_free(folder);
    if (!folder_uri) return failed(folder_uri.error_text());
    // Asked without waiting: the session bus may have to start the file manager.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus,
              new ItemToShow{std::move(item_uri).value(), std::move(folder_uri).value()});
    return {};
}

}  // namespace ql::shell
