// qm_page_webkit_host: the page in a WebKitGTK window for the WebKitGTK page suite, until the shell's own
// test harness exists. One window titled "Quillmere", 480 × 760, whose web view answers the qmapp scheme with
// serve_asset (type, bytes and policy header, 404 otherwise) and runs the fake bridge as a user script at
// document start. The window gets the context's default icon. It allows automation only when started with
// --automation (by WebKitWebDriver), and then hands that one web view to the session.
//
//   qm_page_webkit_host --fake-bridge=FILE [--automation] [--static-copy=FILE] [URL]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <expected>
#include <fstream>
#include <iterator>
#include <string>

#include "web/context/app_context.hpp"
#include "web/context/serve_asset.hpp"

namespace {

// Set in main before the main loop starts and read by hand_view_to_session. It is global because
// that handler is connected with null user data.
WebKitWebView* page_view = nullptr;

// A static copy of a page (saved DOM, no script) for the first-paint benchmark, read on each request and
// answered at kStaticCopyPath under the page's own type and policy.
std::string static_copy_path;
constexpr const char* kStaticCopyPath = "/static-copy.html";

// The copy borrows type and policy from the index page's answer and replaces only its body.
// Without --static-copy the special path is looked up like any other. A file that cannot be read
// gives an empty body, not an error.
std::expected<qm::web::ServedAsset, qm::web::AssetError> serve(const char* path) {
    if (static_copy_path.empty() || std::strcmp(path, kStaticCopyPath) != 0)
        return qm::web::serve_asset(path);
    auto served = qm::web::serve_asset("/index.html");
    if (!served) return served;
    std::ifstream file(static_copy_path, std::ios::binary);
    served->body.assign(std::istreambuf_iterator<char>(file), {});
    return served;
}

// Answers one qmapp request: the path goes through serve, the body is wrapped as bytes and then as
// a stream, and the response gets its headers before the request is finished with it. A null path
// counts as the root.
void answer_scheme(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = serve(path ? path : "/");
    // g_bytes_new copies the body. WebKit may read the stream after this function has returned and
    // served is gone.
    GBytes* bytes = served ? g_bytes_new(served->body.data(), served->body.size()) : g_bytes_new(nullptr, 0);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (served) {
        webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    served->content_security_policy.c_str());
    } else {
        // A refusal still carries a policy; with no served asset to take one from, it uses the
        // build's.
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    qm::web::build_content_security_policy().c_str());
    }
    // The response takes ownership of the headers, so they are not released below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request, response and stream hold their own references by now; these calls drop only the
    // local ones.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Gives the session the view already in the window instead of a new one. WebKit accepts it because
// main built it with is-controlled-by-automation set.
WebKitWebView* hand_view_to_session(WebKitAutomationSession*, gpointer) {
    return page_view;
}

// Runs when the driver asks for a session. The name and version let the driver match the
// capabilities a client requests, and the session object first exists here, so this is the place
// to connect its create-web-view handler.
void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "qm_page_webkit_host");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(hand_view_to_session), nullptr);
}

// Without an icon GTK's own default stays. The pixels are RGBA at 8 bits a channel with no row
// padding, so a row of 32 pixels is 128 bytes.
void set_default_icon(const qm::web::AppContext& context) {
    if (!context.default_window_icon) return;
    const auto& icon = *context.default_window_icon;
    GBytes* pixels = g_bytes_new(icon.pixels.data(), icon.pixels.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                  icon.height, icon.width * 4);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
}

}  // namespace

int main(int argc, char** argv) {
    // GTK takes its own options out of argv first, so the loop below does not see them.
    gtk_init(&argc, &argv);
    bool automation = false;
    std::string fake_bridge_path;
    std::string url = "qmapp://app/index.html";
    // Both prefixes with a value are 14 characters long. Any argument that is not one of the three
    // options is taken as the URL, and the last one wins.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0)
            automation = true;
        else if (std::strncmp(argv[i], "--fake-bridge=", 14) == 0)
            fake_bridge_path = argv[i] + 14;
        else if (std::strncmp(argv[i], "--static-copy=", 14) == 0)
            static_copy_path = argv[i] + 14;
        else
            url = argv[i];
    }
    std::ifstream file(fake_bridge_path);
    const std::string fake_bridge((std::istreambuf_iterator<char>(file)), {});
    // A missing option, an unreadable file and an empty file all end here, before any window is
    // made.
    if (fake_bridge.empty()) {
        g_printerr("qm_page_webkit_host: no fake bridge script (--fake-bridge=FILE)\n");
        return 2;
    }

    const qm::web::AppContext context = qm::web::build_app_context();
    set_default_icon(context);

    // Automation, its handler and the scheme are set on the context before the view exists, so
    // they are in place for the first load.
    WebKitWebContext* web_context = webkit_web_context_new();
    webkit_web_context_set_automation_allowed(web_context, automation);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(automation_started), nullptr);
    webkit_web_context_register_uri_scheme(web_context, "qmapp", answer_scheme, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "qmapp");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "qmapp");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Document start puts the bridge in place before the page's own scripts run, and only the top
    // frame gets it.
    WebKitUserScript* script =
        webkit_user_script_new(fake_bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    // These three properties can be set only at construction, hence g_object_new.
    page_view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                     content, "is-controlled-by-automation", automation, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(page_view);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Quillmere");
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 760);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(page_view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // When the page closes itself, the swapped connection passes the window as first argument to
    // gtk_widget_destroy. That fires the destroy handler above, which ends the main loop.
    g_signal_connect_swapped(page_view, "close", G_CALLBACK(gtk_widget_destroy), window);
    gtk_widget_show_all(window);
    // Under automation the driver navigates, so the URL argument is not loaded.
    if (!automation) webkit_web_view_load_uri(page_view, url.c_str());
    gtk_main();
    g_object_unref(content);
    g_object_unref(web_context);
    return 0;
}
