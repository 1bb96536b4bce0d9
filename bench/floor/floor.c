/* The floor of the start-up benchmark: the least a WebKitGTK 4.1 program
 * has to do to show the shell's kind of boot page. It serves the page from a
 * custom scheme, keeps its window hidden while the page loads, and shows it
 * on the page's first script message, as the shell shows its window on
 * "shell-ready". Whatever the shell spends beyond this program is its own.
 *
 * The page is a copy of the shell's index.html with a stand-in boot script
 * (bench/floor/boot.js), both compiled in.
 *
 * Engine settings can be changed one at a time from the command line, so
 * that the benchmark can measure what each of them costs or saves:
 *
 *   --hardware-acceleration=always|never|on-demand
 *   --no-page-cache
 *   --cache-model=web-browser|document-browser|document-viewer
 *   --memory-limit=<MB>   memory pressure settings for the web and network
 *                         processes (conservative 0.33, strict 0.5 of it)
 *   --no-media            no audio or video elements
 *   --no-webgl
 *   --no-sandbox          web content outside the engine's sandbox
 *
 * With none of them the engine keeps its defaults, but for the sandbox of
 * its web processes, which the shell turns on and so does the floor. Environment variables the
 * engine reads (WEBKIT_DISABLE_DMABUF_RENDERER, JSC_useJIT, ...) are set by
 * the benchmark script.
 *
 * The bridge benchmark (bench/bridge_bench.py) uses the floor another way:
 *
 *   --round-trip=<URL>    shows the window at once on URL, whose page can call
 *                         window.webkit.messageHandlers.echo.postMessage(x),
 *                         a script message handler with a reply that answers
 *                         the short string "ok": the cheapest round trip from
 *                         a page to native code and back that the engine
 *                         offers, and so the floor for the shell's bridge. */

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

#include "floor_page.h"

static const char kScheme[] = "tavro";

typedef struct {
  const char* hardware_acceleration;
  const char* cache_model;
  gboolean no_page_cache;
  gboolean no_media;
  gboolean no_webgl;
  gboolean no_sandbox;
  guint memory_limit_mb;
  const char* round_trip_url;
} Options;

static GtkWidget* window;

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  const unsigned char* content = NULL;
  gsize length = 0;
  const char* type = NULL;
  if (g_strcmp0(path, "/index.html") == 0 || g_strcmp0(path, "/") == 0) {
    content = floor_index_html;
    length = sizeof floor_index_html;
    type = "text/html";
  } else if (g_strcmp0(path, "/boot.js") == 0) {
    content = floor_boot_js;
    length = sizeof floor_boot_js;
    type = "text/javascript";
  }
  if (!content) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(content, (gssize)length, NULL);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)length);
  webkit_uri_scheme_response_set_content_type(response, type);
  /* The page loads its script as a module, which the engine fetches in CORS
   * mode even from the page's own origin. */
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "tavro://localhost");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

static void on_ready(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                     gpointer data) {
  (void)manager;
  (void)result;
  (void)data;
  gtk_window_present(GTK_WINDOW(window));
}

/* The round trip's native half: as little as an answer can be. */
static gboolean on_echo(WebKitUserContentManager* manager, JSCValue* value,
                        WebKitScriptMessageReply* reply, gpointer data) {
  (void)manager;
  (void)data;
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "ok");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

static gboolean option_value(const char* arg, const char* name, const char** value) {
  size_t n = strlen(name);
  if (strncmp(arg, name, n) != 0 || arg[n] != '=') return FALSE;
  *value = arg + n + 1;
  return TRUE;
}

static void usage_error(const char* arg) {
  fprintf(stderr, "floor: unknown option %s\n", arg);
  exit(2);
}

static Options parse(int argc, char** argv) {
  Options options = {0};
  for (int i = 1; i < argc; ++i) {
    const char* value = NULL;
    if (option_value(argv[i], "--hardware-acceleration", &value)) {
      options.hardware_acceleration = value;
    } else if (option_value(argv[i], "--cache-model", &value)) {
      options.cache_model = value;
    } else if (option_value(argv[i], "--memory-limit", &value)) {
      options.memory_limit_mb = (guint)strtoul(value, NULL, 10);
      if (options.memory_limit_mb == 0) usage_error(argv[i]);
    } else if (option_value(argv[i], "--round-trip", &value)) {
      options.round_trip_url = value;
    } else if (strcmp(argv[i], "--no-page-cache") == 0) {
      options.no_page_cache = TRUE;
    } else if (strcmp(argv[i], "--no-media") == 0) {
      options.no_media = TRUE;
    } else if (strcmp(argv[i], "--no-webgl") == 0) {
      options.no_webgl = TRUE;
    } else if (strcmp(argv[i], "--no-sandbox") == 0) {
      options.no_sandbox = TRUE;
    } else {
      usage_error(argv[i]);
    }
  }
  return options;
}

/* With TAVRO_TRACE_PHASES set, the shell's trace lines for the same moments,
 * on the same clock, so that the benchmark can set the two side by side. */
static void trace_phase(const char* name) {
  static int enabled = -1;
  if (enabled < 0) enabled = getenv("TAVRO_TRACE_PHASES") != NULL;
  if (!enabled) return;
  fprintf(stderr, "tavro: fase %s %.3f\n", name, (double)g_get_monotonic_time() / 1000.0);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_COMMITTED) trace_phase("load-committed");
  if (event == WEBKIT_LOAD_FINISHED) trace_phase("load-finished");
}

static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
  (void)view;
  (void)decision;
  (void)data;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) trace_phase("navigation");
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) trace_phase("response");
  return FALSE;
}

static WebKitWebContext* make_context(const Options* options) {
  WebKitWebContext* context = NULL;
  if (options->memory_limit_mb > 0) {
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, options->memory_limit_mb);
    /* The network process takes its settings from a static call that must
     * come before any data manager exists. */
    webkit_website_data_manager_set_memory_pressure_settings(pressure);
    context = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, NULL));
    webkit_memory_pressure_settings_free(pressure);
  } else {
    context = g_object_ref(webkit_web_context_get_default());
  }
  if (options->cache_model) {
    const char* m = options->cache_model;
    WebKitCacheModel model = strcmp(m, "document-viewer") == 0 ? WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER
                             : strcmp(m, "document-browser") == 0
                                 ? WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER
                                 : WEBKIT_CACHE_MODEL_WEB_BROWSER;
    webkit_web_context_set_cache_model(context, model);
  }
  if (!options->no_sandbox) webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, kScheme, serve, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_local(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  return context;
}

static void apply_settings(WebKitWebView* view, const Options* options) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (options->hardware_acceleration) {
    const char* h = options->hardware_acceleration;
    WebKitHardwareAccelerationPolicy policy =
        strcmp(h, "never") == 0       ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
        : strcmp(h, "on-demand") == 0 ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND
                                      : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
    webkit_settings_set_hardware_acceleration_policy(settings, policy);
  }
  if (options->no_page_cache) webkit_settings_set_enable_page_cache(settings, FALSE);
  if (options->no_media) webkit_settings_set_enable_media(settings, FALSE);
  if (options->no_webgl) webkit_settings_set_enable_webgl(settings, FALSE);
}

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  trace_phase("main");
  gtk_init(NULL, NULL);
  trace_phase("gtk");

  WebKitWebContext* context = make_context(&options);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::ready", G_CALLBACK(on_ready), NULL);
  webkit_user_content_manager_register_script_message_handler(content, "ready");
  if (options.round_trip_url) {
    g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(on_echo),
                     NULL);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", NULL);
  }
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                     "user-content-manager", content, NULL));
  g_object_unref(content);
  apply_settings(view, &options);

  /* The shell's window: 1440 x 900, centred, hidden until the page asks. */
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Tavro");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), NULL);
  trace_phase("window");

  if (options.round_trip_url) {
    gtk_widget_show(window);
    webkit_web_view_load_uri(view, options.round_trip_url);
  } else {
    webkit_web_view_load_uri(view, "tavro://localhost/index.html");
  }
  gtk_main();
  g_object_unref(context);
  return 0;
}
