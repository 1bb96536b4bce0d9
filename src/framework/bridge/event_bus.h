#pragma once

// Events between the shell and its pages. The shell's own listeners are
// called on the emitting thread; pages are reached through their windows on
// the main thread. A page listener belongs to the one document that
// registered it: a frame of the web view holding one document, named by a key
// that the window layer gives each document and that only that document
// knows. Events go to that document alone, never to whatever page holds the
// web view or its top frame at the time. Listeners are forgotten when the web
// view loads another page or the window layer reports their document gone.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tavro::fw {

using EventId = std::uint64_t;

// {"event": name, "id": listener id, "payload": payload}
using EventHandler = std::function<void(const Json& event)>;

struct PageListener {
  EventId id;
  std::string event;
  std::string webview;   // the web view whose page listens
  std::string document;  // the key of the listening document
  // The origin that document called from when it listened (and passed the
  // access check): the document must still have it when an event arrives.
  std::string origin;
};

class EventBus {
 public:
  EventId listen(std::string event, EventHandler handler);
  void unlisten(EventId id);

  // A web view's pages keep at most kMaxPageListeners listeners at a time;
  // beyond that a new one is refused until some are taken away.
  static constexpr std::size_t kMaxPageListeners = 1024;
  Result<EventId> listen_page(std::string event, std::string webview, std::string document,
                              std::string origin);
  // Only the document that listened can take its listener away.
  void unlisten_page(std::string_view webview, std::string_view document, EventId id);
  void forget_page(std::string_view webview);
  void forget_documents(std::string_view webview, const std::vector<std::string>& documents);

  // Calls the shell's listeners for `event` and returns the page listeners
  // that must be reached (all of them, or those in `only_webview`).
  std::vector<PageListener> dispatch(std::string_view event, const Json& payload,
                                     std::string_view only_webview = {});

 private:
  struct ShellListener {
    EventId id;
    std::string event;
    std::shared_ptr<EventHandler> handler;
  };

  EventId next_id() { return ++last_id_; }

  std::mutex mutex_;
  std::atomic<EventId> last_id_{0};
  std::vector<ShellListener> shell_;
  std::vector<PageListener> pages_;
};

// Event names are kept to a small alphabet so they can travel anywhere
// unquoted: letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

}  // namespace tavro::fw
