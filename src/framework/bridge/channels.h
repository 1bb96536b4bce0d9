#pragma once

// Channels: a page hands a command a way to report to it while it runs (the
// progress of a download, say). The page creates the channel and passes it as
// an argument, where it travels as the marker {"__TAVRO_CHANNEL__": id}; the
// command opens it from its arguments and sends messages through it.
//
// Messages reach the page by the page asking for them: the frame that created
// the channel reads it with the bridge's own command kChannelFetchCommand,
// and the answer to that call carries the messages as JSON text, which the
// page parses. So a message can only ever land in a frame that the engine
// says has the channel's origin and sits in the channel's web view, and the
// id, 128 random bits the page chose, keeps frames of other pages that share
// the web view from reading it. Each message is handed out once, in the order
// it was sent. A channel whose page went away (the web view committed a new
// document, or its window closed) is dropped with what it still held.
//
// A read makes the channel's entry before the command that takes the channel
// has opened it (the page starts reading while its call is on the way). So
// that reads alone cannot fill the shell, only pages that a command taking a
// channel admits may read at all (the access check sees to that), each page
// origin has a bound of its own in each web view, and an entry that no
// command has opened within kUnopenedFor is dropped, its waiting read told
// that the channel ended.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "framework/bridge/invoke.h"

namespace tavro::fw {

class ChannelHub;

// The shell's end of one page channel, held by the command that reports
// through it. Copies share one use of the channel; when the last copy is gone
// the use ends, and once every use has ended the page learns that no more
// messages will come.
class Channel {
 public:
  // Queues `message` for the page. Safe from any thread; a message for a
  // page that went away is dropped.
  void send(const Json& message) const;
  const std::string& id() const;

 private:
  friend class ChannelHub;
  struct Use;
  explicit Channel(std::shared_ptr<Use> use) : use_(std::move(use)) {}
  std::shared_ptr<Use> use_;
};

class ChannelHub : public std::enable_shared_from_this<ChannelHub> {
 public:
  // Runs a task later on another thread (the main thread). Without one, a
  // waiting read is answered on the sending thread, one message at a time.
  using Defer = std::function<void(std::function<void()>)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ChannelHub(Defer defer = {},
                      Clock clock = [] { return std::chrono::steady_clock::now(); })
      : defer_(std::move(defer)), clock_(std::move(clock)) {}

  // The key of the marker object a channel travels as.
  static constexpr std::string_view kMarker = "__TAVRO_CHANNEL__";
  // Channels (read or opened, not yet ended) that the pages of one origin
  // may hold in one web view at a time.
  static constexpr std::size_t kPerOrigin = 64;
  // How long a channel that a page reads but no command has opened is kept.
  static constexpr std::chrono::seconds kUnopenedFor{30};

  // Reads the argument `key` of `call` as a channel marker and opens the
  // channel for the calling frame's page. Fails with the argument texts of
  // the bridge, or when the channel belongs to another page.
  Result<Channel> open(const Invoke& call, std::string_view key);

  // Answers a page's read of its channel (arguments {"id": id}) with
  // {"messages": [...], "end": bool} as soon as there is something to say:
  // at once when messages are waiting or the channel has ended, otherwise
  // when the next message is sent or the last use ends.
  void fetch(const Invoke& call);

  // The page of `webview` went away: its channels are dropped, and a read
  // still waiting is answered with the end.
  void forget_page(std::string_view webview);

 private:
  friend class Channel;

  struct Entry {
    std::uint64_t serial = 0;
    std::string webview;
    PageOrigin origin;
    std::deque<Json> queue;
    ResponderPtr waiting;         // a read that found nothing yet
    bool answer_pending = false;  // the waiting read is to be answered
    unsigned uses = 0;
    bool opened = false;  // a command has opened it at least once
    std::chrono::steady_clock::time_point made;
    bool ended() const { return opened && uses == 0; }
  };

  // What to answer a read with, worked out under the lock and sent outside it.
  struct Delivery {
    ResponderPtr reply;
    Json messages = Json::array();
    bool end = false;
    void send() const;
  };

  // The channel `id` of the calling page, made when there is none yet and
  // the page's bound allows. Entries left unopened for too long go first;
  // the answers to their waiting reads are added to `ended`.
  Entry* find_owned(const std::string& id, const Invoke& call, std::string& refusal,
                    std::vector<Delivery>& ended);
  std::size_t held_by(std::string_view webview, const PageOrigin& origin) const;
  void drop_unopened(std::vector<Delivery>& ended);
  void send(const std::string& id, std::uint64_t serial, const Json& message);
  void release(const std::string& id, std::uint64_t serial);
  // Answers a waiting read with everything queued by now.
  void answer_waiting(const std::string& id, std::uint64_t serial);

  Defer defer_;
  Clock clock_;

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t last_serial_ = 0;
};

// Whether `id` has the form the page API gives channel ids: 32 lower-case
// hexadecimal digits.
bool is_valid_channel_id(std::string_view id);

}  // namespace tavro::fw
