#include "framework/gtk/gtk_backend.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "build_config.h"
#include "core/trace.h"
#include "framework/bridge/call_arguments.h"
#include "framework/bridge/caller_origin.h"
#include "framework/bridge/callers.h"
#include "framework/context.h"
#include "framework/font_stack.h"
#include "framework/gtk/content_module.h"
#include "framework/gtk/content_protocol.h"
#include "framework/gtk/font_families.h"
#include "framework/gtk/gtk_notifications.h"
#include "framework/gtk/gtk_tray.h"
#include "framework/gtk/gtk_window.h"
#include "framework/gtk/web_sandbox.h"
#include "framework/spelling.h"
#include "framework/web_data.h"
#include "platform/fs.h"

namespace tavro::fw::gtk {

namespace {

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

// The most bytes of arguments a call on the bridge scheme may carry. Large
// base64 arguments travel beside the call, in the content extension's memory
// files, and only text that is no base64 comes this way; a body larger than
// this is refused unread, so that no call makes the shell copy and parse an
// unbounded body.
constexpr gsize kMaxRequestArguments = 32 * 1024 * 1024;

// Reads a request body whole, or refuses it once it holds more than `limit`
// bytes. It comes in pieces of unknown total size; they are gathered in
// blocks and copied once into a string of the exact size, so that a large
// body is neither copied again and again while a string grows nor held twice
// over. Blocks after the first are large enough for the C library to give
// their memory back to the system as soon as each is copied.
Result<std::string> read_all(GInputStream* stream, gsize limit) {
  std::string body;
  if (!stream) return body;
  struct Block {
    std::unique_ptr<char[]> data;
    gsize size;
  };
  std::vector<Block> blocks;
  // Most calls are small, and so is the first block. One byte past the limit
  // tells a body that is too large.
  gsize left = limit + 1;
  gsize capacity = 64 * 1024;
  while (left > 0) {
    capacity = std::min(capacity, left);
    Block block{std::make_unique_for_overwrite<char[]>(capacity), 0};
    // A read error ends the body where it stands; the truncated text then
    // fails to parse and the call is refused.
    const gboolean ok =
        g_input_stream_read_all(stream, block.data.get(), capacity, &block.size, nullptr, nullptr);
    const bool full = ok && block.size == capacity;
    left -= block.size;
    blocks.push_back(std::move(block));
    if (!full) break;
    capacity = 48 * 1024 * 1024;
  }
  if (left == 0) {
    return fail("the call's arguments are larger than " + std::to_string(limit / (1024 * 1024)) +
                " MiB");
  }
  gsize total = 0;
  for (const Block& block : blocks) total += block.size;
  body.reserve(total);
  for (Block& block : blocks) {
    body.append(block.data.get(), block.size);
    block.data.reset();
  }
  return body;
}

// Answers one bridge request. The body is handed to the engine without a copy.
void finish(WebKitURISchemeRequest* request, const std::string& origin, Outcome outcome,
            std::string json) {
  auto* text = new std::string(std::move(json));
  GBytes* bytes = g_bytes_new_with_free_func(
      text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  bool ok = outcome == Outcome::Resolved;
  webkit_uri_scheme_response_set_status(response, ok ? 200 : 400, ok ? "OK" : "Rejected");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The page's own origin is allowed to read the answer, nobody else's.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              origin.empty() ? "null" : origin.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The JSON text of a refusal. A refusal may quote what the page sent, which
// need not be UTF-8; what cannot be shown is replaced, never thrown about.
std::string refusal_json(const std::string& text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The large arguments that the page's content process handed over beside
// the call, decoded: "handover=<name>:<key>" in the query, once for each.
Result<std::vector<HandoverRef>> handover_refs(const char* query) {
  std::vector<HandoverRef> refs;
  if (!query || !*query) return refs;
  bool keyless = false;
  GUriParamsIter params;
  g_uri_params_iter_init(&params, query, -1, "&", G_URI_PARAMS_NONE);
  char* name = nullptr;
  char* value = nullptr;
  while (g_uri_params_iter_next(&params, &name, &value, nullptr)) {
    g_autofree char* owned_name = name;
    g_autofree char* owned_value = value;
    if (g_strcmp0(name, "handover") != 0 || !value) continue;
    std::string_view ref = value;
    const std::size_t colon = ref.find(':');
    // The reference is still released with the others when the call fails.
    if (colon == std::string_view::npos) keyless = true;
    refs.push_back({std::string(ref.substr(0, colon)),
                    colon == std::string_view::npos ? "" : std::string(ref.substr(colon + 1))});
  }
  if (keyless) return fail("a handed-over argument has no key");
  return refs;
}

// The content-process extension travels inside the executable and is written
// at start to a folder of this process's own, in the user's runtime folder
// where there is one (memory, private to the user, emptied at log-out). The
// folder stays while the shell runs, since a web content process started
// later loads the extension too, and goes at exit. Without it, large
// arguments travel as text, only more slowly. Answers the folder, which the
// web content sandbox must show.
std::optional<std::filesystem::path> load_content_extension(WebKitWebContext* context) {
  static std::unique_ptr<ContentModuleFolder> folder;
  if (folder) return folder->path();
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  const std::filesystem::path parent =
      runtime != nullptr && g_path_is_absolute(runtime) && g_file_test(runtime, G_FILE_TEST_IS_DIR)
          ? std::filesystem::path(runtime)
          : platform::temporary_folder();
  auto created = ContentModuleFolder::create(parent, content_module());
  if (!created) return std::nullopt;
  folder = std::move(*created);
  webkit_web_context_set_web_extensions_directory(context, folder->path().c_str());
  return folder->path();
}

// The web context of the application: its data (cookies with a lifetime
// among them, in the engine's SQLite store) in the application's own
// folders. A folder that cannot be used does not stop the shell: that run
// keeps its data in memory, and one line says why. `data_folder` learns the
// data folder when it can be used.
WebKitWebContext* make_web_context(const std::string& name, const std::string& former_name,
                                   std::optional<std::filesystem::path>& data_folder) {
  const EnvironmentLookup lookup = platform::environment_variable;
  auto folders = web_data_folders(name, lookup);
  Result<void> ready = folders ? Result<void>() : Result<void>(fail(folders.error()));
  if (folders) {
    std::optional<WebDataFolders> former;
    if (auto found = web_data_folders(former_name, lookup)) former = *found;
    ready = prepare_web_data(*folders, former);
  }
  if (!ready) {
    std::fprintf(stderr,
                 "tavro: a pasta de dados não pode ser usada; os dados desta sessão ficam só "
                 "na memória: %s\n",
                 ready.error().c_str());
    place_media_registry(std::nullopt);
    g_autoptr(WebKitWebsiteDataManager) memory = webkit_website_data_manager_new_ephemeral();
    return webkit_web_context_new_with_website_data_manager(memory);
  }
  data_folder = folders->data;
  place_media_registry(folders->cache);
  const std::string data = platform::path_to_text(folders->data);
  const std::string cache = platform::path_to_text(folders->cache);
  g_autoptr(WebKitWebsiteDataManager) manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  const std::string cookies =
      platform::path_to_text(folders->data / platform::path_from_text(kCookieFileName));
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(manager), cookies.c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return context;
}

// Spelling is checked as the user types, in Brazilian Portuguese and the
// languages of the user's locale, against the dictionaries the system has
// (the engine's spelling library looks for each and leaves out the ones it
// lacks); the context menu of a misspelt word offers the dictionaries'
// suggestions. The checking runs in this process, which reads the
// dictionaries, not in the sandboxed web processes. Reading them holds this
// process for about 0.3 s (the Brazilian Portuguese dictionary alone) and
// takes some 50 MB: they are read once a page first puts the focus in a field
// the user can type into, not on the way to the window, and never for pages
// nobody types into.
void check_spelling(WebKitWebContext* context) {
  std::vector<std::string> names;
  for (const char* const* name = g_get_language_names(); name && *name; ++name) {
    names.emplace_back(*name);
  }
  const std::vector<std::string> languages = spelling_languages(names);
  std::vector<const char*> list;
  for (const std::string& language : languages) list.push_back(language.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_spell_checking_languages(context, list.data());
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
  trace_phase("spelling");
}

// The network process writes each cookie to its SQLite store as it takes
// it, in its own main loop. One request answered by that loop after every
// message it has already received means that a cookie set the moment before
// the shell ends is on disk before the shell goes (and the network process
// with it). Bounded: an engine that does not answer does not keep the shell.
void settle_cookie_store(WebKitWebContext* context) {
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context);
  if (!manager || webkit_website_data_manager_is_ephemeral(manager)) return;
  struct Wait {
    bool done = false;
  };
  auto* wait = new Wait;
  webkit_cookie_manager_get_all_cookies(
      webkit_website_data_manager_get_cookie_manager(manager), nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GList* cookies = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                      result, nullptr);
        g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        static_cast<Wait*>(data)->done = true;
      },
      wait);
  const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (!wait->done && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
  // Left to the callback should the engine answer after all.
  if (wait->done) delete wait;
}

// Opens `folder` with the desktop's handler for folders, whatever the
// folder's name may suggest.
void open_folder(GFile* folder) {
  g_autoptr(GAppInfo) handler = g_app_info_get_default_for_type("inode/directory", FALSE);
  if (!handler) return;
  g_autofree char* uri = g_file_get_uri(folder);
  GList uris{uri, nullptr, nullptr};
  g_autoptr(GAppLaunchContext) launch = g_app_launch_context_new();
  restore_user_environment(launch);
  g_app_info_launch_uris(handler, &uris, launch, nullptr);
}

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(WebSandbox sandbox)
      : main_thread_(std::this_thread::get_id()), sandbox_(sandbox) {}

  ~GtkBackend() override {
    if (loop_) g_main_loop_unref(loop_);
  }

  void post(std::function<void()> task) override {
    queued_->fetch_add(1);
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task,
                    new std::function<void()>([queued = queued_, task = std::move(task)] {
                      queued->fetch_sub(1);
                      task();
                    }),
                    drop_task);
  }

  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  Result<void> wire(Wiring wiring) override {
    wiring_ = std::move(wiring);
    if (!context_) {
      context_ = make_web_context(wiring_.data_name, wiring_.former_data_name, data_folder_);
    }
    WebKitWebContext* context = context_;
    const auto extension_folder = load_content_extension(context);
    // Before the first web process starts, which the engine needs. Web
    // content never runs unsandboxed but by the engine's own switch.
    if (sandbox_ == WebSandbox::on) {
      if (auto sandboxed = enable_web_sandbox(context, extension_folder); !sandboxed) {
        return sandboxed;
      }
    }
    // The extension learns, before any web process starts, who may call what
    // at all, and refuses the bridge's requests of every other frame there.
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new_string(wiring_.callers.c_str()));
    webkit_web_context_register_uri_scheme(context, wiring_.private_scheme.c_str(),
                                           &GtkBackend::serve_asset, this, nullptr);
    webkit_web_context_register_uri_scheme(context, kBridgeScheme, &GtkBackend::serve_invoke, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // The boot page is a secure context, and no remote page may load or
    // frame it. The bridge scheme takes calls from pages of any origin; the
    // access check judges them by the origin the engine reports.
    webkit_security_manager_register_uri_scheme_as_secure(security, wiring_.private_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_local(security, wiring_.private_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                wiring_.private_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, kBridgeScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kBridgeScheme);
    g_signal_connect(context, "download-started", G_CALLBACK(&GtkBackend::on_download), this);
    if (!notifications_) {
      notifications_ = std::make_unique<DesktopNotifications>(wiring_.notification_app_name,
                                                              wiring_.notification_icon);
    }
    return {};
  }

  std::optional<std::filesystem::path> data_folder() const override { return data_folder_; }

  Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) override {
    WindowCallbacks callbacks{
        .page_scripts = wiring_.page_scripts,
        .web_process_gone = wiring_.web_process_gone,
        .page_loaded = wiring_.page_loaded,
        .closed = wiring_.window_closed,
        .may_hand_over =
            [this, label = spec.label](const std::string& origin) {
              return wiring_.may_hand_over && wiring_.may_hand_over(label, page_origin(origin));
            },
        .call = [this](GtkWebWindow& window,
                       WebKitUserMessage* message) { take_call_message(window, message); },
        .open_file =
            [this](const std::string& path) {
              g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
              if (uri) (void)open_with_default_handler(uri);
            },
        .reveal_file = [this](const std::string& path) { (void)reveal_in_file_manager(path); },
        .notifications = notifications_.get(),
        .window_event = wiring_.window_event,
        .editing =
            [this] {
              if (spelling_) return;
              spelling_ = true;
              check_spelling(context_);
            },
    };
    if (data_folder_) callbacks.zoom_file = *data_folder_ / platform::path_from_text(kZoomFileName);
    std::string entry = wiring_.private_scheme + "://localhost/" + spec.entry;
    auto window = GtkWebWindow::create(spec, entry, context_, std::move(callbacks));
    if (!window) return std::move(window).take_error();
    return std::shared_ptr<Window>(*window);
  }

  int run(const std::function<void()>& ready) override {
    loop_ = g_main_loop_new(nullptr, FALSE);
    post([this, ready] {
      if (!exit_requested_) ready();
    });
    if (!exit_requested_) g_main_loop_run(loop_);
    if (context_) settle_cookie_store(context_);
    return exit_code_.load();
  }

  void exit(int code) override {
    if (exit_requested_.exchange(true)) return;
    exit_code_ = code;
    post([this] {
      GtkWebWindow::end_print_dialogs();
      if (loop_) g_main_loop_quit(loop_);
    });
  }

  void finish_engine() override {
    if (context_) settle_cookie_store(context_);
  }

  Result<void> open_with_default_handler(const std::string& url) override {
    GError* error = nullptr;
    g_autoptr(GAppLaunchContext) launch = g_app_launch_context_new();
    restore_user_environment(launch);
    if (!g_app_info_launch_default_for_uri(url.c_str(), launch, &error)) {
      std::string text = error ? error->message : "failed to open " + url;
      g_clear_error(&error);
      return fail(text);
    }
    return {};
  }

  // The desktop's file manager shows the folder with the item selected
  // (org.freedesktop.FileManager1 ShowItems on the session bus); where none
  // offers that, the folder is opened with the desktop's handler for folders.
  // Either way only the folder is opened: a file is never handed to its own
  // program here.
  Result<void> reveal_in_file_manager(const std::string& path) override {
    g_autoptr(GFile) item = g_file_new_for_path(path.c_str());
    GFile* folder = g_file_get_parent(item);
    if (!folder ||
        g_file_query_file_type(folder, G_FILE_QUERY_INFO_NONE, nullptr) != G_FILE_TYPE_DIRECTORY) {
      if (folder) g_object_unref(folder);
      return fail("cannot reveal `" + path + "`: it is in no folder");
    }
    g_autofree char* item_uri = g_file_get_uri(item);
    struct Reveal {
      std::string item_uri;
      GFile* folder;
    };
    // The file manager may take its time to start; the page is not kept
    // waiting for it.
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
          auto* reveal = static_cast<Reveal*>(data);
          g_autoptr(GDBusConnection) bus = g_bus_get_finish(result, nullptr);
          if (!bus) {
            open_folder(reveal->folder);
            g_object_unref(reveal->folder);
            delete reveal;
            return;
          }
          const char* uris[] = {reveal->item_uri.c_str(), nullptr};
          g_dbus_connection_call(
              bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
              "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
              nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
              +[](GObject* source, GAsyncResult* shown, gpointer inner) {
                auto* pending = static_cast<Reveal*>(inner);
                g_autoptr(GVariant) reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), shown, nullptr);
                if (!reply) open_folder(pending->folder);
                g_object_unref(pending->folder);
                delete pending;
              },
              reveal);
        },
        new Reveal{item_uri, folder});
    return {};
  }

  Result<void> show_tray(const TrayIcon& icon, TrayHooks hooks) override {
    return trays_.show(icon, std::move(hooks));
  }
  void remove_tray(const std::string& id) override { trays_.remove(id); }

  void show_message(const MessageDialog& dialog,
                    std::function<void(bool affirmative)> answered) override {
    GtkMessageType type = dialog.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : dialog.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                : GTK_MESSAGE_INFO;
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                            GTK_BUTTONS_NONE, "%s", dialog.text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
    if (!dialog.cancel_label.empty()) {
      gtk_dialog_add_button(GTK_DIALOG(box), dialog.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(box), dialog.ok_label.empty() ? "OK" : dialog.ok_label.c_str(),
                          GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    auto* callback = new std::function<void(bool)>(std::move(answered));
    g_signal_connect_data(
        box, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
          auto* cb = static_cast<std::function<void(bool)>*>(data);
          bool yes = response == GTK_RESPONSE_OK;
          gtk_widget_destroy(GTK_WIDGET(self));
          if (*cb) (*cb)(yes);
          *cb = nullptr;
        }),
        callback,
        [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show(box);
  }

 private:
  static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string key = path && *path ? path : "/";
    auto content = self->wiring_.asset ? self->wiring_.asset(key) : std::nullopt;
    if (!content) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", key.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    std::string type(content_type_for(key == "/" ? "/index.html" : key));
    // The engine would look up every family of the boot page's font stacks
    // that the machine lacks, at every size it draws, before it finds one
    // it has: they are left out, and the page draws the same glyphs.
    if (type.starts_with("text/html") || type.starts_with("text/css")) {
      content = prune_font_stacks(
          *content, [self](std::string_view family) { return self->fonts_.available(family); });
    }
    auto* text = new std::string(std::move(*content));
    GBytes* bytes = g_bytes_new_with_free_func(
        text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // The boot page loads its script as a module, which the engine fetches
    // in CORS mode even from the page's own origin.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string own_origin = self->wiring_.private_scheme + "://localhost";
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", own_origin.c_str());
    // A header rather than a tag in the page: the engine starts the
    // connection with the response, before the page is parsed.
    if (type.starts_with("text/html")) {
      for (const std::string& origin : self->wiring_.preconnect) {
        soup_message_headers_append(headers, "Link", ("<" + origin + ">; rel=preconnect").c_str());
      }
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // How the answer to one call goes back to its page. Called once, on the
  // main thread.
  using Answer = std::function<void(Outcome, std::string json_text)>;

  // One page call, whichever way it came: from a frame whose origin the
  // engine vouches for, in `window`. The access check runs first, on the
  // command alone; only an admitted call's body is read and parsed.
  void take_call(GtkWebWindow& window, const std::string& origin, const std::string& command,
                 const Result<std::vector<HandoverRef>>& refs,
                 const std::function<Result<std::string>()>& read_body, Answer answer) {
    // A call can only ever name what its own origin handed over. Whatever it
    // names is let go when the call fails before it runs.
    auto refuse = [&](const std::string& text) {
      if (refs) window.release_handovers(origin, *refs);
      answer(Outcome::Rejected, refusal_json(text));
    };
    const PageOrigin page = page_origin(origin);
    // A call without a command, or one the access check refuses, is answered
    // before its body is read, so a refused page cannot make the shell take
    // in a body of any size.
    if (command.empty()) {
      refuse(std::string(kNoCommand));
      return;
    }
    if (wiring_.admit) {
      if (auto admitted = wiring_.admit(command, window.label(), page); !admitted) {
        refuse(admitted.error());
        return;
      }
    }
    auto body = read_body();
    if (!body) {
      refuse(body.error());
      return;
    }
    auto parsed = read_call_arguments(std::move(body).value());
    if (!parsed) {
      refuse(parsed.error());
      return;
    }
    Json args = std::move(parsed).value();
    if (!refs) {
      refuse(refs.error());
      return;
    }
    auto handed_over = window.claim_handovers(origin, *refs, args);
    if (!handed_over) {
      answer(Outcome::Rejected, refusal_json(handed_over.error()));
      return;
    }
    // An answer given on the main thread goes at once while nothing waits
    // in the main loop; otherwise it queues behind what does, so that it
    // keeps its order with the events a command emits before it answers
    // (those are delivered from the main loop too).
    auto reply = std::make_shared<Responder>(
        [this, answer = std::move(answer)](Outcome outcome, std::string json) {
          if (on_main_thread() && queued_->load() == 0) {
            answer(outcome, std::move(json));
            return;
          }
          post([answer, outcome, json = std::move(json)]() mutable {
            answer(outcome, std::move(json));
          });
        });
    Invoke call{
        .command = command,
        .args = std::move(args),
        .window = window.label(),
        .webview = window.label(),
        .origin = page,
        .reply = std::move(reply),
        .decoded = std::move(handed_over).value(),
    };
    if (wiring_.invoke) wiring_.invoke(std::move(call));
  }

  // A call the page's content process sent as a message (kInvokeMessage),
  // with the origin of the calling frame's document as the engine's frame
  // object records it: no page script can set it, nor reach the extension's
  // function for a document that is not its own.
  void take_call_message(GtkWebWindow& window, WebKitUserMessage* message) {
    g_object_ref(message);
    Answer answer = [message](Outcome outcome, std::string json) {
      webkit_user_message_send_reply(
          message,
          webkit_user_message_new(
              kInvokeMessage, g_variant_new("(bs)", outcome == Outcome::Resolved, json.c_str())));
      g_object_unref(message);
    };
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssss)"))) {
      answer(Outcome::Rejected, refusal_json("a call carries an origin, a command, its "
                                             "hand-overs and its arguments"));
      return;
    }
    const char* origin = nullptr;
    const char* command = nullptr;
    const char* query = nullptr;
    const char* body = nullptr;
    g_variant_get(parameters, "(&s&s&s&s)", &origin, &command, &query, &body);
    if (!*origin) {
      answer(Outcome::Rejected, refusal_json("a call from a page without an origin"));
      return;
    }
    // The extension sends nothing larger; a larger call goes as a request.
    const std::size_t size = std::strlen(body);
    if (size > kMaxMessageArguments) {
      answer(Outcome::Rejected, refusal_json("a call's arguments are too large for a message"));
      return;
    }
    take_call(
        window, origin, command, handover_refs(query),
        [body, size] { return Result<std::string>(std::string(body, size)); }, std::move(answer));
  }

  // A page call that came as a POST from the page's own frame: one too large
  // for a message, or from a frame whose document has no origin of its own,
  // which the engine still stamps (an about:blank frame speaks for its
  // parent). The engine sets the Origin header from that frame's origin; a
  // page can neither set nor forge it, so it is what the access check judges.
  static void serve_invoke(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    std::string origin = origin_header ? origin_header : "";
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::strcmp(method, "POST") != 0 || origin.empty()) {
      finish(request, origin, Outcome::Rejected, Json("the bridge takes only POST calls").dump());
      return;
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    GtkWebWindow* window = view ? GtkWebWindow::from_view(view) : nullptr;
    if (!window) {
      finish(request, origin, Outcome::Rejected, Json("unknown web view").dump());
      return;
    }

    const char* path = webkit_uri_scheme_request_get_path(request);
    const std::string command = command_from_path(path ? path : "").value_or("");
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* query = uri ? std::strchr(uri, '?') : nullptr;
    g_object_ref(request);
    self->take_call(
        *window, origin, command, handover_refs(query ? query + 1 : nullptr),
        [request]() {
          // The body stream is ours to release; kept, it would hold on to the
          // whole body of every call.
          g_autoptr(GInputStream) body = webkit_uri_scheme_request_get_http_body(request);
          return read_all(body, kMaxRequestArguments);
        },
        [request, origin](Outcome outcome, std::string json) {
          finish(request, origin, outcome, std::move(json));
          g_object_unref(request);
        });
  }

  // What the access check knows of a calling page: the boot page's origin is
  // the private scheme's, every other is remote.
  PageOrigin page_origin(const std::string& origin) const {
    return fw::page_origin(origin, wiring_.private_scheme);
  }

  static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    if (!view) return;
    if (GtkWebWindow* window = GtkWebWindow::from_view(view)) window->track_download(download);
  }

  std::thread::id main_thread_;
  WebSandbox sandbox_;
  GMainLoop* loop_ = nullptr;
  // Lives as long as the process: the web views and the engine's processes
  // depend on it until the very end.
  WebKitWebContext* context_ = nullptr;
  // The application's data folder, when it could be used.
  std::optional<std::filesystem::path> data_folder_;
  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_code_{0};
  // Tasks posted to the main loop that have not run yet.
  std::shared_ptr<std::atomic<int>> queued_ = std::make_shared<std::atomic<int>>(0);
  Wiring wiring_;
  std::unique_ptr<DesktopNotifications> notifications_;
  // Whether the spelling check's dictionaries are read (see check_spelling).
  bool spelling_ = false;
  // Read while the engine starts, asked when the boot page is served.
  FontFamilies fonts_;
  TrayIcons trays_;
};

bool has_render_node() {
  g_autoptr(GDir) dir = g_dir_open("/dev/dri", 0, nullptr);
  if (!dir) return false;
  while (const char* name = g_dir_read_name(dir)) {
    if (!g_str_has_prefix(name, "renderD")) continue;
    g_autofree char* path = g_build_filename("/dev/dri", name, nullptr);
    if (g_access(path, R_OK | W_OK) == 0) return true;
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<Backend>> make_backend() {
  // Without a DRM render node (a virtual machine, a remote session, a
  // headless display) the engine's DMA-BUF renderer paints nothing and the
  // window stays blank; its shared-memory path works everywhere. Machines
  // with a GPU keep the engine's default.
  if (!has_render_node()) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // A desktop ties a window to its menu entry and software-centre listing
  // by the window's application ID (Wayland) or class (X11), which GTK
  // takes from the program name; the entry is named by the application
  // identifier, so the program is too. It must be set before GTK starts,
  // which fixes the class then.
  g_set_prgname(build::kIdentifier);
  // The sandbox's trial runs while GTK connects to the display.
  SandboxCheck sandbox_check = SandboxCheck::start();
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  trace_phase("gtk");
  auto sandbox = sandbox_check.finish();
  if (!sandbox) return fail(sandbox.error());
  if (*sandbox == WebSandbox::off_for_debugging) {
    std::fprintf(stderr,
                 "tavro: aviso: o conteúdo web roda sem isolamento (%s); use isso só para "
                 "depurar\n",
                 kSandboxOffVariable);
  }
  return std::unique_ptr<Backend>(std::make_unique<GtkBackend>(*sandbox));
}

}  // namespace tavro::fw::gtk
