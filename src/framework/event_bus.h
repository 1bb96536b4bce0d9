#pragma once

// Events between the shell and its pages. The shell's own listeners are
// called on the emitting thread; pages are reached through their windows on
// the main thread. Page listeners belong to the page that registered them and
// are forgotten when the web view loads another page.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tavro::fw {

using EventId = std::uint64_t;

// {"event": name, "id": listener id, "payload": payload}
using EventHandler = std::function<void(const Json& event)>;

struct PageListener {
  EventId id;
  std::string event;
  std::string webview;  // the web view whose page listens
};

class EventBus {
 public:
  EventId listen(std::string event, EventHandler handler);
  void unlisten(EventId id);

  EventId listen_page(std::string event, std::string webview);
  void unlisten_page(std::string_view webview, EventId id);
  void forget_page(std::string_view webview);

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
