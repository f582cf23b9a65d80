// The shell on GTK 3 and WebKitGTK 4.1: the window, the "app" scheme that
// serves the compiled-in page, the bridge's message handlers, events, the
// drag regions and the navigation policy (the URL opener is opener_gio.cpp). Everything here runs on the UI thread
// except post_to_ui and emit, which only queue work for it.
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "shell/bridge_message.h"
#include "shell/navigation_policy.h"
#include "shell/page_scripts.h"
#include "shell/shell.h"

namespace ql::shell {

namespace {

// The page's origin. WebKitGTK cannot serve the http scheme itself, so the
// page lives on a scheme of its own.
constexpr char const* page_scheme = "app";
constexpr std::string_view page_origin = "app://localhost";
constexpr char const* bridge_handler_name = "launcher";

template <typename T>
struct GObjectUnref {
    void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

// Runs `task` on the UI thread; the queued task is freed whether it ran or not.
void queue_on_ui(std::function<void()> task) {
    auto* queued = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) noexcept -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
                // A task must not throw into the event loop; there is no one to tell.
            }
            return G_SOURCE_REMOVE;
        },
        queued, [](gpointer data) noexcept { delete static_cast<std::function<void()>*>(data); });
}

// A press of a mouse button on the web view, kept while the button is held
// so that the drag-region script can turn it into a window move.
struct HeldPress {
    bool held = false;
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
};

// The shell's state, owned by the UI thread. Tasks queued from other threads
// keep it alive through a shared pointer; `view` and `window` are null once
// the window has gone, and then the tasks do nothing.
struct UiState {
    ShellConfig config;
    std::thread::id ui_thread = std::this_thread::get_id();
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    HeldPress press;
    bool page_loaded = false;
    bool engine_failed = false;
};

// Evaluates `script` in the page on the UI thread. Always queued, also from
// the UI thread, so that replies and events reach the page in the order they
// were sent.
void evaluate_in_page(std::shared_ptr<UiState> const& state, std::string script) {
    queue_on_ui([state, script = std::move(script)] {
        if (state->view)
            webkit_web_view_evaluate_javascript(state->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
    });
}

class GtkShellHandle final : public ShellHandle {
public:
    explicit GtkShellHandle(std::shared_ptr<UiState> state) : state_(std::move(state)) {}

    void post_to_ui(std::function<void()> task) override { queue_on_ui(std::move(task)); }

    void emit(std::string_view name, std::string payload_json) override {
        evaluate_in_page(state_, event_script(name, payload_json));
    }

private:
    std::shared_ptr<UiState> state_;
};

// One page call waiting for its answer. The answer may come from any thread;
// the page is only reached on the UI thread, by evaluating the reply script
// that names the call's id. A call dropped unanswered is rejected rather than
// left pending forever.
class PendingReply {
public:
    PendingReply(std::shared_ptr<UiState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    PendingReply(PendingReply const&) = delete;
    PendingReply& operator=(PendingReply const&) = delete;

    ~PendingReply() {
        if (!answered_.test_and_set()) deliver(error("The command ended without a reply"));
    }

    void answer(Result<std::string> outcome) {
        if (answered_.test_and_set()) return;
        deliver(std::move(outcome));
    }

private:
    void deliver(Result<std::string> const& outcome) { evaluate_in_page(state_, reply_script(id_, outcome)); }

    std::shared_ptr<UiState> state_;
    std::uint64_t id_;
    std::atomic_flag answered_;
};

Reply make_reply(std::shared_ptr<PendingReply> pending) {
    return [pending = std::move(pending)](Result<std::string> outcome) { pending->answer(std::move(outcome)); };
}

// The monitor the window is on, or the primary one while it has never been
// shown (the window has no initial position).
GdkMonitor* monitor_of(GtkWidget* window) {
    GdkDisplay* display = gtk_widget_get_display(window);
    if (GdkWindow* gdk_window = gtk_widget_get_window(window); gdk_window && gtk_widget_get_visible(window))
        return gdk_display_get_monitor_at_window(display, gdk_window);
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
    return gdk_display_get_monitor(display, 0);
}

void center_window(UiState& state) {
    GdkMonitor* monitor = monitor_of(state.window);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    gtk_window_move(GTK_WINDOW(state.window), area.x + (area.width - state.config.window.width) / 2,
                    area.y + (area.height - state.config.window.height) / 2);
}

void run_window_operation(UiState& state, WindowOperation operation) {
    switch (operation) {
        case WindowOperation::Center:
            center_window(state);
            break;
        case WindowOperation::Show:
            gtk_window_present(GTK_WINDOW(state.window));
            gtk_widget_grab_focus(GTK_WIDGET(state.view));
            break;
        case WindowOperation::Minimize:
            gtk_window_iconify(GTK_WINDOW(state.window));
            break;
        case WindowOperation::Close:
            // A window that was never shown has nothing to send a close request to.
            if (gtk_widget_get_realized(state.window))
                gtk_window_close(GTK_WINDOW(state.window));
            else
                gtk_widget_destroy(state.window);
            break;
    }
}

// The page's own document, the only one the view may show (the entry path
// may name a place on it).
std::string page_document(UiState const& state) {
    std::string_view const entry = state.config.entry_path;
    return std::string(page_origin) + std::string(entry.substr(0, entry.find('#')));
}

// Whether the view shows the compiled-in page: the permission set holds for
// that page only, never for other content.
bool shows_own_page(UiState const& state) {
    char const* uri = webkit_web_view_get_uri(state.view);
    return uri && is_page_document(uri, page_document(state));
}

void handle_page_call(std::shared_ptr<UiState> const& state, PageCall const& call, Reply reply) {
    auto granted = authorize(state->config.permissions, call.command);
    if (granted && !shows_own_page(*state)) granted = error("Command " + call.command + " not allowed by ACL");
    if (!granted) return reply(std::move(granted).take_error());

    if (auto const* operation = std::get_if<WindowOperation>(&*granted)) {
        run_window_operation(*state, *operation);
        return reply(std::string("null"));
    }
    if (std::holds_alternative<OpenUrl>(*granted)) {
        auto url = url_argument(call.payload_json);
        if (!url) return reply(std::move(url).take_error());
        if (auto scope = check_url_scope(state->config.permissions, *url); !scope)
            return reply(std::move(scope).take_error());
        if (auto opened = open_in_default_handler(*url); !opened) return reply(std::move(opened).take_error());
        return reply(std::string("null"));
    }
    if (std::holds_alternative<ShowInFolder>(*granted)) {
        auto path = path_argument(call.payload_json);
        if (!path) return reply(std::move(path).take_error());
        if (auto revealed = reveal_in_folder(*path); !revealed) return reply(std::move(revealed).take_error());
        return reply(std::string("null"));
    }
    if (!state->config.command_handler) return reply(error("Command " + call.command + " not found"));
    state->config.command_handler(call.command, call.payload_json, std::move(reply));
}

// A message from the page: a call, answered by its id. A message without a
// readable id cannot be answered and is dropped.
void on_bridge_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) noexcept {
    auto const& state = *static_cast<std::shared_ptr<UiState>*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string const message(text ? text : "");
    g_free(text);
    auto call = parse_page_call(message);
    if (!call) {
        if (auto const id = page_call_id(message)) evaluate_in_page(state, reply_script(*id, error(call.error_text())));
        return;
    }
    auto pending = std::make_shared<PendingReply>(state, call->id);
    try {
        handle_page_call(state, *call, make_reply(pending));
    } catch (std::exception const& failure) {
        pending->answer(error(failure.what()));
    } catch (...) {
        pending->answer(error("The command failed"));
    }
}

void on_drag_message(WebKitUserContentManager*, gpointer, gpointer data) noexcept {
    auto& state = **static_cast<std::shared_ptr<UiState>*>(data);
    if (!state.press.held || state.press.button != GDK_BUTTON_PRIMARY || !state.window) return;
    state.press.held = false;
    gtk_window_begin_move_drag(GTK_WINDOW(state.window), static_cast<gint>(state.press.button), state.press.x_root,
                               state.press.y_root, state.press.time);
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) noexcept {
    auto& press = (*static_cast<std::shared_ptr<UiState>*>(data))->press;
    if (event->type == GDK_BUTTON_PRESS)
        press = {true, event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time};
    else
        press.held = false;  // a double or triple click never moves (nor maximises) the window
    return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) noexcept {
    (*static_cast<std::shared_ptr<UiState>*>(data))->press.held = false;
    return FALSE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
    auto const& state = **static_cast<std::shared_ptr<UiState>*>(data);
    std::string_view const uri = webkit_uri_scheme_request_get_uri(request);
    char const* path = webkit_uri_scheme_request_get_path(request);
    CompressedAsset const* asset = nullptr;
    if (uri.starts_with(page_origin) && path) asset = state.config.assets.find(path);
    Result<std::string> bytes = asset ? decompress(*asset) : Result<std::string>(error("Not Found"));
    if (!bytes) {
        GInputStream* empty = g_memory_input_stream_new();
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
        webkit_uri_scheme_response_set_status(response, asset ? 500 : 404, bytes.error_text().c_str());
        webkit_uri_scheme_response_set_content_type(response, "text/plain");
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(empty);
        return;
    }
    auto* owned = new std::string(std::move(bytes).value());
    GBytes* body = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) noexcept { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, std::string(content_type_for(path)).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

// The view only ever shows the page's own document: any other navigation
// (a relative link in an article resolves on the page's origin too, and would
// leave a blank frameless window) and every new window are refused. Links to
// the web reach the browser through the URL opener instead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) noexcept {
    auto const& state = **static_cast<std::shared_ptr<UiState>*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* request =
        webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(navigation));
    char const* uri = webkit_uri_request_get_uri(request);
    if (uri && is_page_document(uri, page_document(state))) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
    if (event == WEBKIT_LOAD_FINISHED) (*static_cast<std::shared_ptr<UiState>*>(data))->page_loaded = true;
}

// The web process could not start (or died): before the page ever loaded this
// means the engine is unusable here, afterwards the page is loaded anew.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) noexcept {
    auto& state = **static_cast<std::shared_ptr<UiState>*>(data);
    if (state.page_loaded) {
        state.page_loaded = false;
        webkit_web_view_reload(view);
        return;
    }
    state.engine_failed = true;
    if (state.window) gtk_widget_destroy(state.window);
}

// Zoom hot keys are off: whatever changed the zoom level, it goes back.
void on_zoom_changed(GObject* view, GParamSpec*, gpointer) noexcept {
    if (webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)) != 1.0)
        webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), 1.0);
}

// The window is not maximizable; a window manager that maximises it anyway
// (a double click somewhere, a key binding) is undone.
gboolean on_window_state(GtkWidget* window, GdkEventWindowState* event, gpointer) noexcept {
    if (event->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) {
        gtk_window_unmaximize(GTK_WINDOW(window));
        gtk_window_unfullscreen(GTK_WINDOW(window));
    }
    return FALSE;
}

void on_window_destroyed(GtkWidget*, gpointer data) noexcept {
    auto& state = **static_cast<std::shared_ptr<UiState>*>(data);
    state.window = nullptr;
    state.view = nullptr;
    gtk_main_quit();
}

void on_view_close(WebKitWebView*, gpointer data) noexcept {
    auto& state = **static_cast<std::shared_ptr<UiState>*>(data);
    if (state.window) gtk_widget_destroy(state.window);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) noexcept {
    return (*static_cast<std::shared_ptr<UiState>*>(data))->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) noexcept {
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

// The signal handlers' data: one heap copy of the shared state pointer,
// freed with the object it is connected to.
gpointer handler_data(std::shared_ptr<UiState> const& state) {
    return new std::shared_ptr<UiState>(state);
}
void free_handler_data(gpointer data, GClosure*) noexcept {
    delete static_cast<std::shared_ptr<UiState>*>(data);
}

template <typename Callback>
void connect(gpointer object, char const* signal, Callback callback, std::shared_ptr<UiState> const& state) {
    g_signal_connect_data(object, signal, G_CALLBACK(callback), handler_data(state), free_handler_data,
                          GConnectFlags{});
}

GdkPixbuf* icon_pixbuf(RgbaImage const& icon) {
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.pixels.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
        return nullptr;
    GBytes* pixels = g_bytes_new(icon.pixels.data(), icon.pixels.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    g_bytes_unref(pixels);
    return pixbuf;
}

std::string user_folder(char const* base, std::string const& identifier) {
    char* folder = g_build_filename(base, identifier.c_str(), nullptr);
    std::string path(folder);
    g_free(folder);
    return path;
}

// Whether the engine's helper programs are installed beside its library. A
// web process that cannot start aborts the whole process from inside the
// engine, so the check comes before any page loads. Distributions keep the
// helpers in the library's folder or in libexec.
bool web_engine_installed() {
    Dl_info library{};
    if (!dladdr(reinterpret_cast<void*>(&webkit_web_view_new), &library) || !library.dli_fname)
        return true;  // nothing to go by: let the engine try
    char* library_dir = g_path_get_dirname(library.dli_fname);
    std::string const dir(library_dir);
    g_free(library_dir);
    for (auto const& helpers :
         {dir + "/webkit2gtk-4.1", dir + "/../libexec/webkit2gtk-4.1", std::string("/usr/libexec/webkit2gtk-4.1")}) {
        if (g_file_test((helpers + "/WebKitWebProcess").c_str(), G_FILE_TEST_IS_EXECUTABLE) &&
            g_file_test((helpers + "/WebKitNetworkProcess").c_str(), G_FILE_TEST_IS_EXECUTABLE))
            return true;
    }
    return false;
}

Result<void> web_engine_missing(std::string const& title) {
    show_message_box(title,
                     "The web engine this launcher needs could not be started.\n\n"
                     "Install WebKitGTK 4.1 (the package libwebkit2gtk-4.1-0, see https://webkitgtk.org/) "
                     "and start the launcher again. If it is installed, it may be incomplete or installed "
                     "for another system only.");
    return error("the web engine could not be started");
}

// The shell whose engine is starting, for the log writer below.
std::atomic<UiState*> starting_shell{nullptr};

// The engine aborts the process with a fatal log message when a helper process
// dies before it has even reported in. Before the page ever loaded that is the
// engine failing to start: the user gets the message box, and the caller its
// failure, instead of a bare crash.
// The engine's own message is not written then: the failure is told once, in
// the box and in the one line the caller writes.
GLogWriterOutput write_log(GLogLevelFlags level, GLogField const* fields, gsize count, gpointer) noexcept {
    UiState* const state = starting_shell.load();
    if ((level & G_LOG_LEVEL_ERROR) && state && std::this_thread::get_id() == state->ui_thread && !state->page_loaded &&
        state->config.on_engine_abort) {
        auto const failure = web_engine_missing(state->config.window.title);
        state->config.on_engine_abort(failure.error_text());
    }
    return g_log_writer_default(level, fields, count, nullptr);
}

// The engine's context: the page's data folders, the sandbox, the "app"
// scheme that serves the compiled-in page, and automation when allowed.
GObjectPtr<WebKitWebContext> create_context(std::shared_ptr<UiState> const& state, bool automation) {
    // The engine's data (the page's local storage among it) lives in the
    // identifier's per-user folders, so that it outlives the process.
    GObjectPtr<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
        "base-data-directory", user_folder(g_get_user_data_dir(), state->config.identifier).c_str(),
        "base-cache-directory", user_folder(g_get_user_cache_dir(), state->config.identifier).c_str(), nullptr));
    GObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data_manager.get()));
    webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        context.get(), page_scheme, on_scheme_request, handler_data(state),
        [](gpointer data) noexcept { delete static_cast<std::shared_ptr<UiState>*>(data); });
    if (automation) {
        webkit_web_context_set_automation_allowed(context.get(), TRUE);
        connect(context.get(), "automation-started", on_automation_started, state);
    }
    return context;
}

// What the page gets beside its own script: the link handling and drag
// region scripts, the bridge's message handler and the drag handler.
GObjectPtr<WebKitUserContentManager> create_content_manager(std::shared_ptr<UiState> const& state) {
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    for (auto const source : {link_handling_script(), drag_region_script()}) {
        std::string const script(source);
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), user_script);
        webkit_user_script_unref(user_script);
    }
    for (auto const& [name, handler] : {std::pair{std::string(bridge_handler_name), G_CALLBACK(on_bridge_message)},
                                        std::pair{std::string(drag_handler_name), G_CALLBACK(on_drag_message)}}) {
        g_signal_connect_data(content.get(), ("script-message-received::" + name).c_str(), handler, handler_data(state),
                              free_handler_data, GConnectFlags{});
        webkit_user_content_manager_register_script_message_handler(content.get(), name.c_str());
    }
    return content;
}

WebKitWebView* create_view(WebKitWebContext* context, WebKitUserContentManager* content, bool automation) {
    // Developer extras (the inspector) only for a driven test build.
    GObjectPtr<WebKitSettings> settings(webkit_settings_new_with_settings(
        "enable-developer-extras", automation ? TRUE : FALSE, "javascript-can-open-windows-automatically", FALSE,
        "media-playback-requires-user-gesture", FALSE, "enable-back-forward-navigation-gestures", FALSE,
        "enable-mediasource", TRUE, "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
        nullptr));
    GObjectPtr<WebKitWebsitePolicies> policies(
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        "settings", settings.get(), "website-policies", policies.get(),
                                        "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
}

// The frameless, fixed-size, hidden window around the view.
GtkWidget* create_window(WindowSettings const& settings, WebKitWebView* view) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, settings.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
    // A non-resizable GTK window takes the web view's natural height; pinning
    // the minimum and maximum keeps the size fixed instead.
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = settings.width;
    geometry.min_height = geometry.max_height = settings.height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    if (GdkPixbuf* icon = icon_pixbuf(settings.icon)) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));  // the window itself stays hidden until the page shows it
    return window;
}

void connect_signals(std::shared_ptr<UiState> const& state) {
    connect(state->window, "destroy", on_window_destroyed, state);
    connect(state->window, "window-state-event", on_window_state, state);
    connect(state->view, "button-press-event", on_button_press, state);
    connect(state->view, "button-release-event", on_button_release, state);
    connect(state->view, "decide-policy", on_decide_policy, state);
    connect(state->view, "load-changed", on_load_changed, state);
    connect(state->view, "web-process-terminated", on_web_process_terminated, state);
    connect(state->view, "notify::zoom-level", on_zoom_changed, state);
    connect(state->view, "close", on_view_close, state);
}

}  // namespace

void close_engine_remote_access(Automation automation) {
    // The engine opens a remote inspector (and through it remote automation)
    // on the address in WEBKIT_INSPECTOR_SERVER, and an inspector web server
    // on the one in WEBKIT_INSPECTOR_HTTP_SERVER: from either, any process on
    // the machine could evaluate script in the page and so call every command.
    // A driven test build keeps the first, which is how the driver reaches it.
    if (automation == Automation::Off) g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
}

Result<void> run_shell(ShellConfig config, std::function<void(std::shared_ptr<ShellHandle>)> started) {
    if (!gtk_init_check(nullptr, nullptr)) return error("cannot open the display");
    g_set_prgname(config.identifier.c_str());
    g_set_application_name(config.window.title.c_str());

    if (!web_engine_installed()) return web_engine_missing(config.window.title);

    auto const automation =
        config.automation == Automation::AllowedWhenDriverAsks && std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
    auto state = std::make_shared<UiState>();
    state->config = std::move(config);
    static std::once_flag log_writer_installed;  // GLib takes one writer per process
    std::call_once(log_writer_installed, [] { g_log_set_writer_func(write_log, nullptr, nullptr); });
    struct WatchedWhileRunning {
        explicit WatchedWhileRunning(UiState* state) { starting_shell = state; }
        ~WatchedWhileRunning() { starting_shell = nullptr; }
    } const watched(state.get());

    auto const context = create_context(state, automation);
    auto const content = create_content_manager(state);
    state->view = create_view(context.get(), content.get(), automation);
    if (!state->view) return error("cannot create the web view");
    state->window = create_window(state->config.window, state->view);
    connect_signals(state);

    auto const entry = std::string(page_origin) + state->config.entry_path;
    webkit_web_view_load_uri(state->view, entry.c_str());
    if (started) started(std::make_shared<GtkShellHandle>(state));

    gtk_main();

    if (state->window) gtk_widget_destroy(state->window);
    if (state->engine_failed) return web_engine_missing(state->config.window.title);
    return {};
}

void show_message_box(std::string const& title, std::string const& text) {
    if (!gtk_init_check(nullptr, nullptr)) return;
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace ql::shell
