// Page channels: messages reach the frame that reads the channel in the order
// they were sent, each exactly once; other pages cannot read or open it; a
// page that goes away takes its channels with it.

#include "framework/bridge/channels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tavro::fw {
namespace {

using ::testing::HasSubstr;

constexpr const char* kId = "0123456789abcdef0123456789abcdef";
const PageOrigin kService{OriginKind::Remote, "https://app.tavro.example"};

// Collects the answers of calls; every call must be answered at most once.
struct Answers {
  struct Answer {
    Outcome outcome;
    Json value;
  };
  std::mutex mutex;
  std::deque<Answer> got;

  ResponderPtr responder() {
    return std::make_shared<Responder>([this](Outcome outcome, std::string json) {
      std::lock_guard lock(mutex);
      got.push_back({outcome, Json::parse(json)});
    });
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return got.size();
  }
  Answer pop() {
    std::lock_guard lock(mutex);
    Answer answer = got.front();
    got.pop_front();
    return answer;
  }
};

Invoke call(std::string command, Json args, ResponderPtr reply, std::string webview = "main",
            PageOrigin origin = kService) {
  return Invoke{.command = std::move(command),
                .args = std::move(args),
                .window = webview,
                .webview = webview,
                .origin = std::move(origin),
                .reply = std::move(reply)};
}

Json marker(const std::string& id = kId) {
  return Json{{"__TAVRO_CHANNEL__", id}};
}

class Channels : public ::testing::Test {
 protected:
  Channel open(const std::string& id = kId, std::string webview = "main",
               PageOrigin origin = kService) {
    auto opened = hub_->open(call("plugin:updater|download", {{"onEvent", marker(id)}}, nullptr,
                                  std::move(webview), std::move(origin)),
                             "onEvent");
    EXPECT_TRUE(opened.ok()) << opened.error();
    return std::move(opened).value();
  }
  void fetch(const std::string& id = kId, std::string webview = "main",
             PageOrigin origin = kService) {
    hub_->fetch(call("plugin:__channel__|fetch", {{"id", id}}, answers_.responder(),
                     std::move(webview), std::move(origin)));
  }

  // Declared first so that reads still waiting when the hub goes can answer.
  Answers answers_;
  std::shared_ptr<ChannelHub> hub_ = std::make_shared<ChannelHub>();
};

TEST_F(Channels, DeliversInOrderOnceEachThenTheEnd) {
  std::optional<Channel> channel = open();
  channel->send(1);
  channel->send(2);
  fetch();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_.pop().value, Json::parse(R"({"messages":[1,2],"end":false})"));

  // Nothing waiting: the read is answered by the next message, and only by it.
  fetch();
  EXPECT_EQ(answers_.size(), 0u);
  channel->send(3);
  channel->send(4);
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_.pop().value["messages"], Json::array({3}));

  // The last use ends: what is left comes with the end, and then the
  // channel is gone.
  channel.reset();
  fetch();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_.pop().value, Json::parse(R"({"messages":[4],"end":true})"));
}

// With a main thread to answer from, the messages sent before it gets to a
// waiting read go out in one answer, and nothing is lost to the end.
TEST(ChannelBatches, MessagesForAWaitingReadGoOutTogether) {
  Answers answers;
  std::vector<std::function<void()>> later;
  auto hub = std::make_shared<ChannelHub>(
      [&later](std::function<void()> task) { later.push_back(std::move(task)); });
  auto opened =
      hub->open(call("plugin:updater|download", {{"onEvent", marker()}}, nullptr), "onEvent");
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::optional<Channel> channel = std::move(opened).value();
  hub->fetch(call("plugin:__channel__|fetch", {{"id", kId}}, answers.responder()));
  for (int i = 1; i <= 3; ++i) channel->send(i);
  EXPECT_EQ(answers.size(), 0u);
  ASSERT_EQ(later.size(), 1u);
  later[0]();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers.pop().value, Json::parse(R"({"messages":[1,2,3],"end":false})"));

  // Messages still waiting for the main thread when the last use ends go
  // with the end.
  hub->fetch(call("plugin:__channel__|fetch", {{"id", kId}}, answers.responder()));
  channel->send(4);
  channel.reset();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers.pop().value, Json::parse(R"({"messages":[4],"end":true})"));
  for (std::size_t i = 1; i < later.size(); ++i) later[i]();
  EXPECT_EQ(answers.size(), 0u);
}

TEST_F(Channels, AReadBeforeTheCommandOpensItWaitsForIt) {
  // The page starts reading while its call is still on the way.
  fetch();
  EXPECT_EQ(answers_.size(), 0u);
  {
    Channel channel = open();
    Channel copy = channel;
    channel.send(Json{{"event", "Finished"}});
  }
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_.pop().value["messages"][0]["event"], "Finished");
  fetch();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_.pop().value, Json::parse(R"({"messages":[],"end":true})"));
}

TEST_F(Channels, EndsOnlyWhenEveryUseHasEnded) {
  std::optional<Channel> first = open();
  std::optional<Channel> second = open();
  fetch();
  first.reset();
  EXPECT_EQ(answers_.size(), 0u);
  second->send("late");
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_.pop().value["end"], false);
  fetch();
  second.reset();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_.pop().value["end"], true);
}

TEST_F(Channels, OtherPagesCannotReadOrOpenIt) {
  Channel channel = open();
  channel.send("secret");
  const struct {
    const char* webview;
    PageOrigin origin;
  } strangers[] = {
      {"main", {OriginKind::Remote, "https://evil.example"}},
      {"main", {OriginKind::Local, "https://app.tavro.example"}},
      {"other", kService},
  };
  for (const auto& stranger : strangers) {
    fetch(kId, stranger.webview, stranger.origin);
    ASSERT_EQ(answers_.size(), 1u);
    auto answer = answers_.pop();
    EXPECT_EQ(answer.outcome, Outcome::Rejected);
    EXPECT_THAT(answer.value.get<std::string>(), HasSubstr("belongs to another page"));
    auto opened = hub_->open(call("plugin:updater|download", {{"onEvent", marker()}}, nullptr,
                                  stranger.webview, stranger.origin),
                             "onEvent");
    ASSERT_FALSE(opened.ok());
    EXPECT_THAT(opened.error(), HasSubstr("belongs to another page"));
  }
  // The owner still gets its message, once.
  fetch();
  EXPECT_EQ(answers_.pop().value["messages"], Json::array({"secret"}));

  // Two reads at once would race for the messages: the second is refused.
  fetch();
  fetch();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_THAT(answers_.pop().value.get<std::string>(), HasSubstr("already being read"));
}

TEST_F(Channels, APageThatWentAwayTakesItsChannelsAlong) {
  Channel kept = open(kId, "main");
  Channel other = open("ffffffffffffffffffffffffffffffff", "other");
  kept.send("before");
  other.send("elsewhere");
  fetch("ffffffffffffffffffffffffffffffff", "other");
  ASSERT_EQ(answers_.size(), 1u);
  answers_.pop();
  fetch("ffffffffffffffffffffffffffffffff", "other");

  hub_->forget_page("other");
  // The waiting read is told the channel ended; main's channel is untouched.
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_.pop().value, Json::parse(R"({"messages":[],"end":true})"));
  other.send("after");

  hub_->forget_page("main");
  kept.send("after");
  // The next document may use the same id: it sees none of the old messages.
  Channel fresh = open();
  fresh.send("new");
  fetch();
  EXPECT_EQ(answers_.pop().value["messages"], Json::array({"new"}));
}

TEST_F(Channels, RefusesWhatIsNoChannel) {
  const struct {
    Json args;
    const char* text;
  } cases[] = {
      {Json::object(),
       "invalid args `onEvent` for command `c`: command c missing required key onEvent"},
      {{{"onEvent", "0123456789abcdef0123456789abcdef"}},
       "invalid args `onEvent` for command `c`: invalid type: string "
       "\"0123456789abcdef0123456789abcdef\", expected a channel"},
      {{{"onEvent", {{"__TAVRO_CHANNEL__", 5}}}},
       "invalid args `onEvent` for command `c`: invalid type: map, expected a channel"},
      {{{"onEvent", {{"__TAVRO_CHANNEL__", kId}, {"__proto__", 1}}}},
       "invalid args `onEvent` for command `c`: invalid type: map, expected a channel"},
      {{{"onEvent", marker("0123")}},
       "invalid args `onEvent` for command `c`: invalid channel id \"0123\""},
      {{{"onEvent", marker("0123456789ABCDEF0123456789ABCDEF")}},
       "invalid args `onEvent` for command `c`: invalid channel id "
       "\"0123456789ABCDEF0123456789ABCDEF\""},
  };
  for (const auto& c : cases) {
    auto opened = hub_->open(call("c", c.args, nullptr), "onEvent");
    ASSERT_FALSE(opened.ok()) << c.args;
    EXPECT_EQ(opened.error(), c.text);
  }
}

// Reads alone make entries, before any command has opened them: each page
// origin has its own bound, and what nothing opens goes after a while.
TEST(ChannelBounds, ReadsAloneCannotCrowdOutAnotherOriginOrStay) {
  Answers answers;
  auto now = std::chrono::steady_clock::time_point{};
  auto hub = std::make_shared<ChannelHub>(ChannelHub::Defer{}, [&now] { return now; });
  const PageOrigin neighbour{OriginKind::Remote, "https://x.app.tavro.example"};
  const auto id = [](std::size_t n) {
    std::string text = std::to_string(n);
    return std::string(32 - text.size(), '0') + text;
  };
  const auto read = [&](std::size_t n, const PageOrigin& origin) {
    hub->fetch(call("plugin:__channel__|fetch", {{"id", id(n)}}, answers.responder(), "main",
                    origin));
  };
  for (std::size_t n = 0; n < ChannelHub::kPerOrigin; ++n) read(n, neighbour);
  EXPECT_EQ(answers.size(), 0u);
  read(ChannelHub::kPerOrigin, neighbour);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers.pop().value, "too many channels are open");

  // The service's own page still gets its channel.
  auto opened = hub->open(
      call("plugin:updater|download", {{"onEvent", marker()}}, nullptr, "main", kService),
      "onEvent");
  ASSERT_TRUE(opened.ok()) << opened.error();

  // Once nothing has opened them for long enough, the neighbour's entries
  // go, their reads told the channel ended, and it may read again.
  now += ChannelHub::kUnopenedFor - std::chrono::seconds(1);
  read(ChannelHub::kPerOrigin + 1, neighbour);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers.pop().value, "too many channels are open");
  now += std::chrono::seconds(1);
  read(ChannelHub::kPerOrigin + 2, neighbour);
  ASSERT_EQ(answers.size(), ChannelHub::kPerOrigin);
  while (answers.size() > 0) {
    EXPECT_EQ(answers.pop().value, Json::parse(R"({"messages":[],"end":true})"));
  }
  // An opened channel stays however long it runs.
  now += ChannelHub::kUnopenedFor * 10;
  read(ChannelHub::kPerOrigin + 3, neighbour);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers.pop().value["end"], true);
  opened->send("still here");
  hub->fetch(call("plugin:__channel__|fetch", {{"id", kId}}, answers.responder()));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers.pop().value["messages"], Json::array({"still here"}));
}

TEST_F(Channels, ManySendersNoneLostNoneTwice) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::optional<Channel> channel = open();
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) channel->send(Json::array({t, i}));
    });
  }
  // The page's loop: read, take what came, read again, until the end.
  std::vector<int> next(kThreads, 0);
  bool ended = false;
  std::thread reader([&] {
    while (!ended) {
      fetch();
      while (answers_.size() == 0) std::this_thread::yield();
      auto answer = answers_.pop();
      ASSERT_EQ(answer.outcome, Outcome::Resolved) << answer.value;
      for (const auto& message : answer.value["messages"]) {
        const int t = message[0].get<int>();
        // Each sender's messages arrive in its order, with no gap or repeat.
        EXPECT_EQ(message[1].get<int>(), next[t]);
        next[t] = message[1].get<int>() + 1;
      }
      ended = answer.value["end"].get<bool>();
    }
  });
  for (auto& sender : senders) sender.join();
  channel.reset();
  reader.join();
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

}  // namespace
}  // namespace tavro::fw
