#include "shell/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

#include "app/config.h"
#include "app/page_assets.h"
#include "platform/process.h"
#include "shell/page_calls.h"

namespace quorvel::shell {

namespace {

// What the scheme handler and the navigation policy need; lives as long as the process.
struct PageSource {
  PageAssets assets;
  std::string origin;
};

void free_string(gpointer data) { delete static_cast<std::string*>(data); }

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
  const auto& source = *static_cast<const PageSource*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto served = is_page_address(uri, source.origin)
                    ? source.assets.serve(webkit_uri_scheme_request_get_path(request))
                    : Result<ServedAsset>(Error{"not_found", "not a page address"});
  if (!served) {
    GError* error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(served->bytes));
  GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(), free_string, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// The window never leaves the built-in page and never opens another window; links to the web go
// through cmd_open_external.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
  const auto& source = *static_cast<const PageSource*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && is_page_address(uri, source.origin)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void mirror_title(WebKitWebView* view, GParamSpec*, GtkWindow* window) {
  const char* title = webkit_web_view_get_title(view);
  if (title && *title) gtk_window_set_title(window, title);
}

PageSource* register_page_scheme(const AppContext& context) {
  auto* source = new PageSource{context.assets, context.page_origin};
  WebKitWebContext* web = webkit_web_context_get_default();
  // A secure context, so the page gets the clipboard API.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web), context.page_scheme.c_str());
  webkit_web_context_register_uri_scheme(web, context.page_scheme.c_str(), serve_page_file, source,
                                         nullptr);
  return source;
}

GtkWidget* make_window(const AppContext& context) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), context.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), context.window.width, context.window.height);
  GdkGeometry hints{};
  hints.min_width = context.window.min_width;
  hints.min_height = context.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (context.window.centred) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  const WindowIcon& icon = context.window_icon;
  GdkPixbuf* pixels =
      gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                               icon.height, icon.width * 4, nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(window), pixels);
  g_object_unref(pixels);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  return window;
}

// The page's process died. The page keeps nothing of its own (the state lives in the core), so it
// is loaded again and comes back as it was. A page that dies again and again is not loaded for
// ever: the third death within a minute leaves a plain message in the window instead.
struct PageRevival {
  std::string address;
  std::deque<std::chrono::steady_clock::time_point> deaths;
};

constexpr size_t kDeathsBeforeGivingUp = 3;
constexpr auto kDeathsWithin = std::chrono::minutes(1);

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "ran out of memory";
    default:
      return "was ended";
  }
}

// In place of the view, which is destroyed: answers and events then find no page.
gboolean show_page_failure(gpointer data) {
  auto* view = static_cast<GtkWidget*>(data);
  GtkWidget* window = gtk_widget_get_toplevel(view);
  gtk_widget_destroy(view);
  g_object_unref(view);
  GtkWidget* message = gtk_label_new(
      "The window's page stopped working and could not be brought back.\n"
      "Quit Quorvel Plugin Manager and open it again.");
  gtk_label_set_justify(GTK_LABEL(message), GTK_JUSTIFY_CENTER);
  gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
  gtk_container_add(GTK_CONTAINER(window), message);
  gtk_widget_show(message);
  return G_SOURCE_REMOVE;
}

void revive_page(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                 PageRevival* revival) {
  auto now = std::chrono::steady_clock::now();
  revival->deaths.push_back(now);
  while (now - revival->deaths.front() > kDeathsWithin) revival->deaths.pop_front();
  bool give_up = revival->deaths.size() >= kDeathsBeforeGivingUp;
  // The one line the window writes besides a failed start: a page that went white is otherwise
  // impossible to explain afterwards.
  std::fprintf(stderr, "%s: the page's process %s; %s\n", config::kProductName,
               termination_text(reason),
               give_up ? "three times within a minute, so it is not loaded again"
                       : "loading the page again");
  std::fflush(stderr);
  if (give_up) {
    // Not from inside the view's own signal.
    g_idle_add(show_page_failure, g_object_ref(view));
    return;
  }
  webkit_web_view_load_uri(view, revival->address.c_str());
}

WebKitWebView* make_web_view(PageSource* source) {
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  apply_web_view_settings(webkit_web_view_get_settings(view));
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), source);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), nullptr);
  // Dropped files are neither opened nor handed to the page.
  gtk_drag_dest_unset(GTK_WIDGET(view));
  return view;
}

}  // namespace

void prefer_classic_scrollbars() { set_own_environment_default("GTK_OVERLAY_SCROLLING", "0"); }

void apply_web_view_settings(WebKitSettings* settings) {
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
}

Result<void> open_window(const AppContext& context, Bridge& bridge, const WindowOptions& options) {
  PageSource* source = register_page_scheme(context);
  GtkWidget* window = make_window(context);
  WebKitWebView* view = make_web_view(source);
  if (!bridge.attach(view)) return Error{"shell", "the script bridge cannot be registered"};
  if (options.title_follows_page) {
    g_signal_connect(view, "notify::title", G_CALLBACK(mirror_title), window);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  std::string address = context.page_origin + context.window.page;
  // Lives as long as the process, like the page's source.
  auto* revival = new PageRevival{address, {}};
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(revive_page), revival);
  webkit_web_view_load_uri(view, address.c_str());
  gtk_widget_show_all(window);
  return success();
}

}  // namespace quorvel::shell
