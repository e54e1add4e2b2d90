/*
 * Runs a GTK main loop with WebKitGTK windows and a message bridge between each page and the
 * program. A page's call reaches `message_received`, passes `admit`, and is then answered here as
 * a title bar operation or handed to `invoke`; the answer returns through a one-shot slot on the
 * main loop. Events and scripts go the other way, looked up by window label and run on the main
 * loop. `create` comes first because it initialises GTK, `build_window` adds windows to the shared
 * `Impl`, and `run` holds the loop until `dispatch_exit` quits it.
 */
#include "app/shell/web_shell.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include <sodium.h>

#include "app/link_inbox.hpp"
#include "portable/update/build_version.hpp"

namespace qm::app::shell {

namespace {

// The page's end of the bridge: one function per call, promises that reject with the bare value.
constexpr const char* kBridgeScript = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qm;
  if (!handler) return;
  const invoke = (command, args) =>
    handler.postMessage({ cmd: String(command), args: args === undefined ? null : args }).then((answer) =>
      answer !== null && typeof answer === "object" && "err" in answer ? Promise.reject(answer.err) : answer.ok);
  const listeners = new Map();
  const listen = (event, fn) =>
    invoke("listen", { event: String(event) }).then(() => {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (payload) => fn(payload);
      listeners.get(name).add(entry);
      return () => {
        const set = listeners.get(name);
        if (set) set.delete(entry);
      };
    });
  Object.defineProperty(window, "__qm", {
    value: Object.freeze({
      invoke,
      listen,
      window: Object.freeze({
        close: () => invoke("window_close").then(() => undefined),
        minimize: () => invoke("window_minimize").then(() => undefined),
        setAlwaysOnTop: (on) => invoke("window_set_always_on_top", { alwaysOnTop: !!on }).then(() => undefined),
        startDragging: () => invoke("window_start_dragging").then(() => undefined),
      }),
    }),
  });
  Object.defineProperty(window, "__qmrEmit", {
    value: (name, payload) => {
      const set = listeners.get(name);
      if (!set || set.size === 0) return;
      const value = JSON.parse(payload);
      for (const fn of Array.from(set)) fn(value);
    },
  });
})();)js";

// True only while `run` is around `gtk_main`. `request_exit` reads it to choose between quitting
// the loop and ending the process directly; it is atomic so that the reader may be on another
// thread.
std::atomic<bool> loop_running{false};

// One unanswered call of the page. It owns a reference to both `reply` and `context`, taken in
// `message_received` and released in `answer_on_main`, which also deletes the struct.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    // Empty until `answer_with` fills in the envelope, just before the struct goes to the main
    // loop.
    std::string json;
};

// On the main loop: answers one call. `envelope` is {"ok":value} or {"err":value}.
gboolean answer_on_main(gpointer raw) {
    // JavaScriptCore values are made here on the main loop, since resolve and reject may be called
    // from a worker thread.
    auto* pending = static_cast<PendingReply*>(raw);
    JSCValue* value = jsc_value_new_from_json(pending->context, pending->json.c_str());
    if (value != nullptr) {
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
    } else {
        // This rejects the `postMessage` promise itself, so the page gets a failure even though
        // there is no envelope to unpack.
        webkit_script_message_reply_return_error_message(pending->reply, "internal");
    }
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
    return G_SOURCE_REMOVE;
}

// A one-shot answer: the first of resolve and reject wins.
std::function<void(std::string)> answer_with(std::shared_ptr<std::atomic<PendingReply*>> slot,
                                             const char* key) {
    // `json` is spliced in as it stands, so it must already be JSON text: key "ok" with `true`
    // gives {"ok":true}, and an empty string gives {"ok":null}. A plain word would have to arrive
    // quoted.
    return [slot, key](std::string json) {
        // The exchange takes ownership of the pending call in one atomic step. Whichever of
        // resolve and reject comes second, even at the same moment on another thread, finds null
        // and does nothing, so the reply is released once.
        PendingReply* pending = slot->exchange(nullptr);
        if (pending == nullptr) return;
        pending->json = std::string("{\"") + key + "\":" + (json.empty() ? "null" : json) + "}";
        // Runs at once if the caller can acquire the main context, otherwise it is queued for the
        // loop; from here `answer_on_main` owns `pending`.
        g_main_context_invoke(nullptr, &answer_on_main, pending);
    };
}

// Runs `work` at once when the caller owns the main context and queues it otherwise, so callers
// must not count on either order. The work is held in a `std::function`, so whatever the lambda
// captures must be copyable.
template <class F>
void run_on_main(F&& work) {
    auto* task = new std::function<void()>(std::forward<F>(work));
    g_main_context_invoke(
        nullptr,
        [](gpointer raw) -> gboolean {
            auto* fn = static_cast<std::function<void()>*>(raw);
            (*fn)();
            // Freed after its single run; G_SOURCE_REMOVE then keeps the source from firing again
            // with the dangling pointer.
            delete fn;
            return G_SOURCE_REMOVE;
        },
        task);
}

}  // namespace

// One window and its web view. Signal handlers hold its address as their user data, so it lives
// behind a `unique_ptr` and must not be moved or copied to another place.
struct WebShell::Window {
    // Not owned: it points back to the `Impl` whose map owns this window.
    WebShell::Impl* impl{nullptr};
    // A copy, because the signal handlers call its callbacks long after `build_window` has
    // returned.
    WindowSpec window_spec;
    GtkWidget* window{nullptr};
    WebKitWebView* view{nullptr};
};

// The state shared by the shell's methods and the C callbacks, which receive its address as user
// data. It sits on the heap, so that address stays the same for the shell's lifetime.
struct WebShell::Impl {
    ShellOptions options;
    // Guards the map itself, not the windows in it.
    std::mutex windows_mutex;
    // `std::less<>` lets `find` look up a `string_view` without building a `std::string`.
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
    RunEventCallback on_run_event;
    // Set by `dispatch_exit` and read by `run` once the loop has ended.
    int exit_code{0};

    // The pointer is used after the lock is released. That holds because entries are added but not
    // erased while the shell lives, and adding to a `std::map` leaves the other entries where they
    // are. Code that removes windows would have to change this.
    Window* find(std::string_view label) {
        std::lock_guard lock(windows_mutex);
        auto found = windows.find(label);
        return found == windows.end() ? nullptr : found->second.get();
    }
};

// Accepts ASCII letters, digits and - / : _ only: "list:item/2" passes, while "list.item", "a b"
// and the empty name fail. Bytes of 128 and above, as in UTF-8 letters outside ASCII, fail too.
bool is_valid_event_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '/' || c == ':' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

WebShell::WebShell(ShellOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

WebShell::~WebShell() = default;

std::expected<std::unique_ptr<WebShell>, std::string> WebShell::create(ShellOptions options) {
    // Must precede `gtk_init_check`, which opens the display with one of the allowed backends.
    // `native_handle` depends on X11, so a Wayland session is served through its X server.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return std::unexpected(std::string("cannot open display ") +
                               (display && *display ? display : "(DISPLAY unset)"));
    }
    // An icon whose buffer does not match its size is skipped without an error, because GdkPixbuf
    // would read past the end of a short one. At four bytes a pixel, 32 by 32 needs exactly 4096
    // bytes. The sides are widened before multiplying, so large ones do not overflow `int`.
    if (const auto& icon = options.default_icon;
        icon && icon->width > 0 && icon->height > 0 &&
        icon->rgba.size() ==
            static_cast<std::size_t>(icon->width) * static_cast<std::size_t>(icon->height) * 4) {
        GBytes* pixels = g_bytes_new(icon->rgba.data(), icon->rgba.size());
        // The last argument is the row stride in bytes, with no padding between rows: 128 for a
        // width of 32.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                                      icon->height, icon->width * 4);
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(pixels);
    }
    return std::unique_ptr<WebShell>(new WebShell(std::move(options)));
}

namespace {

// The one way out of the running loop, shared by the window's close, the signals and
// `request_exit`. The listener may veto by calling the function it is given, but only before it
// returns, because that function writes to a local here. An absent code, as from a close or a
// signal, becomes exit code 0.
void dispatch_exit(WebShell::Impl& impl, std::optional<int> code) {
    bool prevented = false;
    if (impl.on_run_event)
        impl.on_run_event(RunEvent{RunEvent::Kind::ExitRequested, code}, [&] { prevented = true; });
    if (prevented) return;
    impl.exit_code = code.value_or(0);
    // Only ends `gtk_main`; `run` then goes on to end the process with `exit_code`.
    gtk_main_quit();
}

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto& impl = *static_cast<WebShell::Impl*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    AssetResponse answer;
    // The host is read from the URI itself: only qmapp://app/ is ours.
    if (uri.rfind("qmapp://app/", 0) == 0 && path != nullptr && impl.options.assets) {
        // WebKit hands over the path alone, so the handler cannot tell one host from another; the
        // prefix test before this call does that.
        answer = impl.options.assets(path);
    } else {
        answer = impl.options.assets ? impl.options.assets("") : AssetResponse{404};
        answer.status = 404;
        answer.body.clear();
    }
    // `g_bytes_new` copies the body, so the stream can still be read after `answer` has gone out
    // of scope.
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    if (!answer.content_type.empty())
        webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", answer.content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request and the response hold their own references by now; these three calls drop the
    // ones made here.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// TRUE means the decision was made here, FALSE leaves it to WebKit's default. New windows are
// refused outright, navigations go on only if `navigation_allowed` accepts the address, and other
// decisions, such as those on responses, are left to WebKit.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) {
    auto& window = *static_cast<WebShell::Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Refuses by default: a missing address or a spec without a predicate blocks the navigation as
    // well.
    if (uri == nullptr || !window.window_spec.navigation_allowed ||
        !window.window_spec.navigation_allowed(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// A null view makes WebKit open nothing, so a page's request for a new view fails here even apart
// from `decide_policy`.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// WebKit reports several stages for each load; `page_loaded` hears of the last one only, and only
// when the view has an address.
void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& window = *static_cast<WebShell::Window*>(data);
    if (event != WEBKIT_LOAD_FINISHED || !window.window_spec.page_loaded) return;
    if (const char* uri = webkit_web_view_get_uri(view)) window.window_spec.page_loaded(uri);
}

// Serves both the window manager's close and the page's `window_close`, which passes no event.
// Returning TRUE stops GTK from destroying the widget, so the pointers in `Window` stay valid if
// the exit is vetoed or takes time.
gboolean close_requested(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto& window = *static_cast<WebShell::Window*>(data);
    gtk_widget_hide(widget);  // at once; the orderly stop may take a while
    dispatch_exit(*window.impl, std::nullopt);
    return TRUE;
}

}  // namespace

namespace {

// The title bar's operations, answered by the shell itself once admitted.
std::optional<std::string> window_operation(WebShell::Window& window, std::string_view command,
                                            const nlohmann::json& args) {
    // Each branch returns the answer as JSON text. `nullopt` means the command is not one of the
    // window's own, and `message_received` then passes it to `invoke`.
    GtkWindow* gtk_window = GTK_WINDOW(window.window);
    if (command == "window_close") {
        close_requested(window.window, nullptr, &window);
        return "null";
    }
    if (command == "window_minimize") {
        gtk_window_iconify(gtk_window);
        return "null";
    }
    if (command == "window_set_always_on_top") {
        // Takes either {"alwaysOnTop":true} or a bare true. Anything else, such as null or the
        // string "true", counts as false and so clears the flag rather than failing.
        const bool above =
            args.is_object() && args.contains("alwaysOnTop") && args["alwaysOnTop"].is_boolean()
                ? args["alwaysOnTop"].get<bool>()
                : args.is_boolean() && args.get<bool>();
        gtk_window_set_keep_above(gtk_window, above ? TRUE : FALSE);
        return "null";
    }
    if (command == "window_start_dragging") {
        // GTK wants the pointer's position on the screen to start a drag, and a call from the page
        // brings no GDK event to take it from, so the pointer is asked directly. Button 1 is the
        // one taken to be held down.
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window.window));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        gint x = 0;
        gint y = 0;
        if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(gtk_window, 1, x, y, GDK_CURRENT_TIME);
        return "null";
    }
    if (command == "listen" || command == "unlisten")
        return "null";  // events reach every listener of the page
    return std::nullopt;
}

// Every string value in `value` (not the member names) wiped in place.
void wipe_json_strings(nlohmann::json& value) noexcept {
    if (value.is_string()) {
        // `get_ref` reaches the string stored in the JSON value; `get` would return a copy and
        // leave the original unwiped.
        wipe_string(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        // Arrays and objects are walked to any depth; numbers, booleans and null are left alone.
        for (auto& item : value) wipe_json_strings(item);
    }
}

// Handles one call of the page, on the main loop. The order matters: the call is parsed, then
// admitted, and only then acted on, so even the title bar's operations need `admit`'s consent when
// one is set. TRUE tells WebKit that the reply is taken care of, though it may come much later.
gboolean message_received(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                          gpointer data) {
    auto& window = *static_cast<WebShell::Window*>(data);
    auto& options = window.impl->options;
    // Read on arrival: where the call comes from.
    const char* current = webkit_web_view_get_uri(window.view);
    std::optional<std::string> url = current ? std::optional<std::string>(current) : std::nullopt;
    // Resolve and reject share this slot, which is what makes the answer one-shot. The extra
    // references keep the reply and its context alive after this handler returns, as `invoke` may
    // answer later.
    auto slot = std::make_shared<std::atomic<PendingReply*>>(
        new PendingReply{webkit_script_message_reply_ref(reply),
                         JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                         {}});
    Invocation call;
    call.label = window.window_spec.label;
    call.url = url;
    call.resolve = answer_with(slot, "ok");
    call.reject = answer_with(slot, "err");
    // The call's text may hold an invite (addWatch): each copy made here is wiped before it is freed.
    char* text = jsc_value_to_json(message, 0);
    // Parsing with exceptions off yields a discarded value for bad text, which is not an object
    // and so ends in "invalid call". An exception must not escape into the C code that called this
    // handler.
    nlohmann::json parsed = nlohmann::json::parse(text ? text : "", nullptr, false);
    // Must come before `g_free`, which would hand the memory back with the text still in it.
    // `sodium_memzero` is used because a plain `memset` just before a free may be optimised away.
    if (text != nullptr) sodium_memzero(text, std::strlen(text));
    g_free(text);
    if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
        wipe_json_strings(parsed);
        call.reject("\"invalid call\"");
        return TRUE;
    }
    call.command = parsed["cmd"].get<std::string>();
    // Moved rather than copied, so there is no second set of strings to wipe. A call without args
    // gets null, and its `args_json` is then the text null.
    nlohmann::json args = parsed.contains("args") ? std::move(parsed["args"]) : nlohmann::json();
    wipe_json_strings(parsed);
    // Taken before `args` is wiped below; from then on this string is the one remaining copy of
    // the arguments.
    call.args_json = args.dump();
    wipe_json_strings(args);  // the window's operations read booleans alone
    if (options.admit) {
        if (auto admitted = options.admit(call.command, call.label, call.url); !admitted) {
            wipe_string(call.args_json);
            // Dumping through the JSON type quotes and escapes the error, since `reject` expects
            // JSON text: the error denied becomes "denied" with its quotes.
            call.reject(nlohmann::json(admitted.error()).dump());
            return TRUE;
        }
    }
    if (auto answer = window_operation(window, call.command, args)) {
        wipe_string(call.args_json);
        call.resolve(*answer);
        return TRUE;
    }
    if (options.invoke) {
        // `args_json` travels with the call unwiped, because the receiver still has to read it.
        options.invoke(std::move(call));
    } else {
        call.reject("\"internal\"");
    }
    return TRUE;
}

// A test harness's automation session drives the window's own web view.
WebKitWebView* hand_view_to_session(WebKitAutomationSession*, gpointer raw) {
    // Returns the view already on screen instead of creating one, so the session acts on the same
    // page that the shell's other methods address.
    return static_cast<WebShell::Window*>(raw)->view;
}

// Runs when an automation client opens a session on the first window's context. The session gets a
// name and version to report, and a handler that supplies the view when the client asks for one.
void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer raw) {
    auto* window = static_cast<WebShell::Window*>(raw);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, window->impl->options.automation_name.c_str());
    const auto version = portable::update::build_version();
    webkit_application_info_set_version(info, version.major, version.minor, version.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&hand_view_to_session), window);
}

}  // namespace

// Builds the window hidden, on the thread that runs GTK, after `create`. It is entered in the map
// at the very end, so the methods that look up a label do not find a half-built window. A label
// already in use is an error.
std::expected<void, std::string> WebShell::build_window(const WindowSpec& window_spec) {
    if (impl_->find(window_spec.label) != nullptr)
        return std::unexpected("a window " + window_spec.label + " exists already");
    // The handlers below are given `window.get()`. Moving the `unique_ptr` into the map later does
    // not change that address.
    auto window = std::make_unique<Window>();
    window->impl = impl_.get();
    window->window_spec = window_spec;

    const std::string data = window_spec.web_data_folder.string();
    const std::string cache = (window_spec.web_data_folder / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    // Each window has a context of its own, and with it its own data folder, scheme handler and
    // sandbox setting.
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_set_sandbox_enabled(context, impl_->options.sandbox ? TRUE : FALSE);
    bool first_window = false;
    {
        std::lock_guard lock(impl_->windows_mutex);
        // Read before this window is added, so it is true for the first one built. Automation is
        // limited to that window even when the option is on.
        first_window = impl_->windows.empty();
    }
    const bool automation = impl_->options.automation && first_window;
    webkit_web_context_set_automation_allowed(context, automation ? TRUE : FALSE);
    if (automation)
        g_signal_connect(context, "automation-started", G_CALLBACK(&automation_started), window.get());
    // Registered before the page is loaded below, as a qmapp address could not be served without
    // it.
    webkit_web_context_register_uri_scheme(context, "qmapp", &serve_scheme, impl_.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Without this WebKit would treat the page as an insecure origin, unlike one served over
    // https. The next call lets the scheme take part in cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, "qmapp");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "qmapp");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Only the window an automation session drives may run a test harness's own bridge script; the program
    // gives none (also when started with `--automation`), so its page always gets the frozen bridge.
    const std::string& harness_bridge = impl_->options.automation_bridge_script;
    const std::string bridge =
        automation && !harness_bridge.empty() ? harness_bridge : std::string(kBridgeScript);
    // Scripts run in the order they are added, so `init_script` can already use the bridge. Both
    // are injected before the page's own scripts run, and into the top frame only, so embedded
    // frames do not get `__qm`.
    for (const std::string& source : {bridge, window_spec.init_script}) {
        if (source.empty()) continue;
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    // The name registered here must match both the detail after "::" in the signal below and
    // `messageHandlers.qm` in the bridge script.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "qm", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::qm", G_CALLBACK(&message_received),
                     window.get());

    // The context, the content manager and the automation flag can only be set while the view is
    // being constructed, hence `g_object_new` with properties.
    window->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                     "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    // The view now holds its own references to both objects.
    g_object_unref(context);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(window->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // GDK wants channels from 0 to 1, while the spec holds them from 0 to 255: 51 becomes 0.2 and
    // 255 becomes 1.
    const GdkRGBA background{window_spec.background[0] / 255.0, window_spec.background[1] / 255.0,
                             window_spec.background[2] / 255.0, window_spec.background[3] / 255.0};
    webkit_web_view_set_background_color(window->view, &background);
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(&decide_policy), window.get());
    g_signal_connect(window->view, "create", G_CALLBACK(&refuse_new_view), window.get());
    g_signal_connect(window->view, "load-changed", G_CALLBACK(&load_changed), window.get());

    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(window->window);
    gtk_window_set_title(gtk_window, window_spec.title.c_str());
    gtk_window_set_default_size(gtk_window, window_spec.width, window_spec.height);
    // A GTK window that cannot be resized takes the size its content asks for and not the default
    // size, so the view has to request the full size itself.
    gtk_widget_set_size_request(GTK_WIDGET(window->view), window_spec.width, window_spec.height);
    gtk_window_set_resizable(gtk_window, FALSE);
    gtk_window_set_decorated(gtk_window, FALSE);
    GdkGeometry fixed{};
    // Equal minimum and maximum sizes tell the window manager as well that the size is fixed.
    fixed.min_width = fixed.max_width = window_spec.width;
    fixed.min_height = fixed.max_height = window_spec.height;
    gtk_window_set_geometry_hints(gtk_window, nullptr, &fixed,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    g_signal_connect(window->window, "delete-event", G_CALLBACK(&close_requested), window.get());
    // Creates the X11 window without showing it, so that `native_handle` works before
    // `show_window`.
    gtk_widget_realize(window->window);
    // Loading starts only after the handlers are connected, so that the policy check and
    // `page_loaded` apply to the first page too.
    if (!window_spec.page_url.empty()) webkit_web_view_load_uri(window->view, window_spec.page_url.c_str());

    std::lock_guard lock(impl_->windows_mutex);
    impl_->windows.emplace(window_spec.label, std::move(window));
    return {};
}

// Fails for an unknown label, and also when the widget has no GDK window or one that is not an X11
// window.
std::expected<std::uint64_t, std::string> WebShell::native_handle(std::string_view label) {
    Window* window = impl_->find(label);
    if (window == nullptr) return std::unexpected("no window " + std::string(label));
    GdkWindow* gdk_window = gtk_widget_get_window(window->window);
    if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window))
        return std::unexpected("the window has no X11 window");
    return static_cast<std::uint64_t>(GDK_WINDOW_XID(gdk_window));
}

// Calls GTK directly instead of going through `run_on_main`, so the caller must be on the main
// loop's thread.
std::expected<void, std::string> WebShell::show_window(std::string_view label) {
    Window* window = impl_->find(label);
    if (window == nullptr) return std::unexpected("no window " + std::string(label));
    gtk_widget_show_all(window->window);
    if (!gtk_widget_get_visible(window->window)) return std::unexpected("the window did not become visible");
    return {};
}

void WebShell::request_exit(int code) {
    // Before `gtk_main` runs, or after it returns, there is no loop to quit, so the process ends
    // here without asking the exit listener. While the loop runs, the listener is asked first and
    // may veto.
    if (!loop_running.load()) end_process(code);
    Impl* impl = impl_.get();
    run_on_main([impl, code] { dispatch_exit(*impl, code); });
}

bool WebShell::post_to_main_loop(std::move_only_function<void()> work) {
    // An idle source, not g_main_context_invoke: that one runs the work at once on a thread that can
    // acquire the context, which before the loop starts would be the caller's.
    using Work = std::move_only_function<void()>;
    // Default priority puts the work in line with ordinary events instead of behind them, as an
    // idle source usually is. The last argument frees the work when the source is removed, whether
    // or not it ever ran.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer raw) -> gboolean {
            (*static_cast<Work*>(raw))();
            return G_SOURCE_REMOVE;
        },
        new Work(std::move(work)), [](gpointer raw) { delete static_cast<Work*>(raw); });
    return true;
}

// The pointer is borrowed: the shell keeps using the widget, so the caller must not destroy it.
void* WebShell::gtk_window(std::string_view label) {
    Window* window = impl_->find(label);
    return window == nullptr ? nullptr : window->window;
}

void WebShell::show_error_box(std::string_view text) {
    show_error_box_anywhere(text);
}

// Success means the event was accepted, not that the page received it. `payload_json` must be
// valid JSON, since `__qmrEmit` parses it once and gives the value to each listener.
std::expected<void, std::string> WebShell::emit_to(std::string_view label, std::string_view event,
                                                   std::string payload_json) {
    if (!is_valid_event_name(event)) return std::unexpected("invalid event name");
    if (impl_->find(label) == nullptr) return std::unexpected("no window " + std::string(label));
    Impl* impl = impl_.get();
    run_on_main(
        [impl, label = std::string(label), event = std::string(event), payload = std::move(payload_json)] {
            // Looked up again because the work may run later than the check above, which serves
            // only to give the caller an error.
            Window* window = impl->find(label);
            if (window == nullptr) return;
            // The name and payload travel as the script's arguments n and p and not as part of its
            // source, so quotes or line breaks in them need no escaping and cannot change the
            // script.
            GVariantBuilder arguments;
            g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&arguments, "{sv}", "n", g_variant_new_string(event.c_str()));
            g_variant_builder_add(&arguments, "{sv}", "p", g_variant_new_string(payload.c_str()));
            webkit_web_view_call_async_javascript_function(
                window->view, "if (window.__qmrEmit) window.__qmrEmit(n, p);", -1,
                g_variant_builder_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
        });
    return {};
}

// Follows the same pattern as `emit_to`: an unknown label fails at once, and the request itself is
// carried out on the main loop with no word back.
std::expected<void, std::string> WebShell::window_request(std::string_view label, WindowRequest request) {
    if (impl_->find(label) == nullptr) return std::unexpected("no window " + std::string(label));
    Impl* impl = impl_.get();
    run_on_main([impl, label = std::string(label), request] {
        Window* window = impl->find(label);
        if (window == nullptr) return;
        auto* gtk_window = GTK_WINDOW(window->window);
        switch (request) {
            case WindowRequest::Unminimize:
                gtk_window_deiconify(gtk_window);
                break;
            case WindowRequest::Show:
                gtk_widget_show_all(window->window);
                break;
            case WindowRequest::Focus:
                gtk_window_present(gtk_window);
                break;
        }
    });
    return {};
}

namespace {

// Carries the caller's error callback through WebKit's asynchronous evaluation; `script_finished`
// takes ownership of it.
struct ScriptCall {
    std::function<void(std::string)> refused;
};

void script_finished(GObject* source, GAsyncResult* result, gpointer data) {
    // Taken into a `unique_ptr` first, so it is freed on each path out of this function.
    std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) g_object_unref(value);
    // An exception thrown by the script arrives here as an error as well. Success is not reported,
    // so a silent `refused` means the script either worked or has not finished.
    if (error != nullptr) {
        if (call->refused) call->refused(error->message != nullptr ? error->message : "unknown error");
        g_error_free(error);
    }
}

}  // namespace

// An unknown label is returned as an error at once and `refused` is not called; later failures,
// including a window missing by the time the work runs, go to `refused` if one was given.
std::expected<void, std::string> WebShell::run_script(std::string_view label, std::string script,
                                                      std::function<void(std::string error)> refused) {
    if (impl_->find(label) == nullptr) return std::unexpected("no window " + std::string(label));
    Impl* impl = impl_.get();
    run_on_main([impl, label = std::string(label), script = std::move(script), refused = std::move(refused)] {
        Window* window = impl->find(label);
        if (window == nullptr) {
            if (refused) refused("no window " + label);
            return;
        }
        // The length is passed explicitly, so WebKit does not have to search for a terminating
        // zero.
        webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, script_finished,
                                            new ScriptCall{refused});
    });
    return {};
}

bool WebShell::has_window(std::string_view label) {
    return impl_->find(label) != nullptr;
}

// Tells three cases apart: `nullopt` for no such window, false for one that exists but is hidden,
// as after a close, and true for one that is shown.
std::optional<bool> WebShell::window_visible(std::string_view label) {
    Window* window = impl_->find(label);
    if (window == nullptr) return std::nullopt;
    return gtk_widget_get_visible(window->window) != FALSE;
}

namespace {

// GLib calls this from the main loop and not inside the signal handler, which is why it may run
// the listener and use GTK. Staying installed lets a second SIGTERM or SIGINT ask again after a
// vetoed exit.
gboolean signal_exit(gpointer data) {
    dispatch_exit(*static_cast<WebShell::Impl*>(data), std::nullopt);
    return G_SOURCE_CONTINUE;
}

}  // namespace

// Blocks for the life of the program and finishes by ending the process, so code placed after a
// call to it should not be counted on.
void WebShell::run(RunEventCallback on_run_event,
                   std::move_only_function<std::expected<void, std::string>()> setup) {
    // Stored before the signals are hooked up and the loop starts, so that no exit request during
    // the loop misses the listener.
    impl_->on_run_event = std::move(on_run_event);
    auto* hook = new std::move_only_function<std::expected<void, std::string>()>(std::move(setup));
    // High priority (-100 in GLib, where lower goes first) places `setup` ahead of work already
    // queued by `post_to_main_loop` at the default priority of 0. It runs inside the loop, so
    // `setup` can already rely on `request_exit` going through the listener.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer raw) -> gboolean {
            auto* fn = static_cast<std::move_only_function<std::expected<void, std::string>()>*>(raw);
            auto done = (*fn)();
            delete fn;
            if (!done) {
                std::fprintf(stderr, "Quillmere failed: setup: %s\n", done.error().c_str());
                // A failed setup ends the process with code 1 at once, without consulting the exit
                // listener.
                end_process(1);
            }
            return G_SOURCE_REMOVE;
        },
        hook, nullptr);
    g_unix_signal_add(SIGTERM, &signal_exit, impl_.get());
    g_unix_signal_add(SIGINT, &signal_exit, impl_.get());
    loop_running.store(true);
    gtk_main();
    loop_running.store(false);
    end_process(impl_->exit_code);
}

// Needs no `WebShell`, so it can report a failure of `create` itself. It initialises GTK on its
// own, which has no further effect if that was done before, and falls back to stderr when no
// display can be opened.
void show_error_box_anywhere(std::string_view text) {
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        // A `string_view` need not end in a zero byte, so its length is given to the format.
        std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
        return;
    }
    const std::string message(text);
    // The text goes in through "%s" because GTK treats this argument as a printf format; a message
    // such as "100% full" would otherwise be misread.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                               "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Quillmere");
    // Runs a nested loop until the user answers, so the caller waits here.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace qm::app::shell
