// The command bridge as the framework sees it: every call passes the access
// check, reaches its plug-in or the shell, and is answered exactly once; events
// reach the shell's listeners and the pages that listen.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "core/base64.h"
#include "fake_backend.h"
#include "framework/plugins/plugins.h"
#include "lib/context.h"
#include "lib/startup.h"
#include "memory_file.h"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using testing::FakeBackend;
using ::testing::HasSubstr;

struct Answer {
  fw::Outcome outcome;
  Json value;
};

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = build_context();
    ASSERT_TRUE(context.ok()) << context.error();
    context_ = *context;
  }

  void build(fw::Builder builder) {
    auto app = builder.build(context_, std::make_unique<FakeBackend>(record_));
    ASSERT_TRUE(app.ok()) << app.error();
    app_.emplace(std::move(*app));
  }

  fw::AppHandle handle() { return app_->handle(); }

  // Sends a call as the bridge transport would and waits for its answer.
  Answer call(const std::string& command, Json args = Json::object(),
              fw::PageOrigin origin = {fw::OriginKind::Local, "tavro://localhost"},
              std::string window = "main") {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    auto reply = std::make_shared<fw::Responder>([answer](fw::Outcome outcome, std::string json) {
      answer->set_value({outcome, Json::parse(json)});
    });
    record_->wiring.invoke(fw::Invoke{
        .command = command,
        .args = std::move(args),
        .window = window,
        .webview = window,
        .origin = std::move(origin),
        .reply = std::move(reply),
        .decoded = std::exchange(decoded_, {}),
    });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << command << " was not answered";
      return {fw::Outcome::Rejected, "no answer"};
    }
    return future.get();
  }

  // Hands `bytes` to the next call as its decoded argument `key`, the way
  // the bridge transport hands over what the content process decoded.
  void hand_over(const std::string& key, const std::string& bytes) {
    auto sealed = platform::SealedBytes::adopt(testing::memory_file(bytes), bytes.size());
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    decoded_.emplace(key, std::move(sealed).value());
  }

  std::map<std::string, platform::SealedBytes, std::less<>> decoded_;
  std::shared_ptr<const fw::Context> context_;
  std::shared_ptr<FakeBackend::Record> record_ = std::make_shared<FakeBackend::Record>();
  std::optional<fw::App> app_;
};

TEST_F(Bridge, RefusesBeforeAnythingRuns) {
  build(make_builder());
  using enum fw::OriginKind;
  const struct {
    const char* command;
    fw::OriginKind kind;
    const char* url;
    const char* window;
  } refused[] = {
      {"app_url", Remote, "https://evil.example", "main"},
      {"plugin:process|exit", Remote, "https://accounts.google.com", "main"},
      {"save_download", Remote, "http://app.tavro.example", "main"},
      {"app_version", Local, "tavro://localhost", "other"},
      {"plugin:window|set_title", Local, "tavro://localhost", "main"},
      {"plugin:dialog|confirm", Remote, "https://app.tavro.example", "main"},
      {"nope", Local, "tavro://localhost", "main"},
  };
  for (const auto& c : refused) {
    Answer answer = call(c.command, {{"code", 3}}, {c.kind, c.url}, c.window);
    EXPECT_EQ(answer.outcome, fw::Outcome::Rejected) << c.command;
    EXPECT_EQ(answer.value, std::string("Command ") + c.command + " not allowed by ACL");
  }
  EXPECT_TRUE(record_->opened.empty());
}

// A channel read makes an entry in the shell: only pages that a command
// taking a channel admits, in their window, may make one. The content
// process is told the same.
TEST_F(Bridge, ChannelReadsOnlyFromPagesThatMayTakeAChannel) {
  build(make_builder());
  using enum fw::OriginKind;
  const struct {
    fw::OriginKind kind;
    const char* url;
    const char* window;
    bool admitted;
  } cases[] = {
      {Remote, "https://app.tavro.example", "main", true},
      {Local, "tavro://localhost", "main", true},
      {Remote, "https://app.tavro.example", "other", false},
      {Remote, "https://evil.example", "main", false},
      {Remote, "null", "main", false},
      {Remote, "http://app.tavro.example", "main", false},
  };
  auto callers = fw::CallerTable::from_text(record_->wiring.callers);
  ASSERT_TRUE(callers.ok()) << callers.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " in " + c.window);
    // An id of the wrong form shows that the read reached the channels.
    Answer answer = call("plugin:__channel__|fetch", {{"id", "0123"}}, {c.kind, c.url}, c.window);
    EXPECT_EQ(answer.outcome, fw::Outcome::Rejected);
    EXPECT_EQ(answer.value, c.admitted ? Json("invalid args `id` for command "
                                              "`plugin:__channel__|fetch`: invalid channel id "
                                              "\"0123\"")
                                       : Json("Command plugin:__channel__|fetch not allowed by ACL"));
    if (std::string_view(c.window) == "main") {
      EXPECT_EQ(callers->admits("plugin:__channel__|fetch", c.url), c.admitted);
    }
  }
}

TEST_F(Bridge, AnswersTheShellsOwnCommands) {
  build(make_builder());
  const fw::PageOrigin service{fw::OriginKind::Remote, "https://app.tavro.example"};
  EXPECT_EQ(call("app_url", {}, service).value, "https://app.tavro.example/login");
  EXPECT_EQ(call("app_version", {{"unknown", 1}}, service).value, "0.1.2");
  Answer updates = call("check_for_updates", {}, service);
  EXPECT_EQ(updates.outcome, fw::Outcome::Resolved);
  ASSERT_TRUE(updates.value.is_object());
  auto keys = updates.value.items().begin();
  EXPECT_EQ(keys.key(), "available");
  EXPECT_TRUE(updates.value["available"].is_null());
  EXPECT_TRUE(updates.value["error"].is_string());

  Answer missing = call("save_download", {{"filename", "a.txt"}}, service);
  EXPECT_EQ(missing.outcome, fw::Outcome::Rejected);
  EXPECT_EQ(missing.value,
            "invalid args `content` for command `save_download`: command save_download missing "
            "required key content");
  Answer wrong = call("save_download", {{"filename", 7}, {"content", ""}}, service);
  EXPECT_EQ(wrong.outcome, fw::Outcome::Rejected);
  EXPECT_THAT(wrong.value.get<std::string>(), HasSubstr("`filename`"));
  Answer bad = call("save_download", {{"filename", "a.txt"}, {"content", "QU C"}}, service);
  EXPECT_EQ(bad.value, "conteúdo inválido: Invalid symbol 32, offset 2.");
}

// Once the application has shut down, a call whose work would need the
// runtime is still answered, at once, instead of waiting for a thread that
// will never run it.
TEST_F(Bridge, CallsAfterShutdownAreAnswered) {
  build(make_builder());
  app_->shutdown();
  const fw::PageOrigin service{fw::OriginKind::Remote, "https://app.tavro.example"};
  const Answer reachable = call("app_reachable", {}, service);
  EXPECT_EQ(reachable.outcome, fw::Outcome::Resolved);
  EXPECT_EQ(reachable.value, false);
  const Answer updates = call("check_for_updates", {}, service);
  EXPECT_EQ(updates.outcome, fw::Outcome::Rejected);
  EXPECT_EQ(updates.value, "the command ended without an answer");
}

TEST_F(Bridge, GrantedFrameworkCommandsAnswerAndMissingPluginsAreNamed) {
  build(make_builder());
  // The framework's own services answer every granted command, here with
  // what a window system without a tray says.
  EXPECT_EQ(call("plugin:menu|new").value,
            "invalid args `kind` for command `plugin:menu|new`: a menu or item needs a kind");
  EXPECT_EQ(call("plugin:tray|new").value, "this desktop has no tray");

  // Without the opener plug-in its granted commands name the missing plug-in.
  record_ = std::make_shared<FakeBackend::Record>();
  build(fw::Builder());
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://x.example"}}).value,
            "plugin opener not found");
}

TEST_F(Bridge, TheOpenerOpensOnlyUrlsInItsScope) {
  build(make_builder());
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "mailto:a@b.example"}}).outcome,
            fw::Outcome::Resolved);
  Answer file = call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_EQ(file.value, "Not allowed to open url file:///etc/passwd");
  EXPECT_THAT(record_->opened, ElementsAre("mailto:a@b.example"));
}

TEST_F(Bridge, EventsReachShellListenersAndOnlyTheDocumentsThatListened) {
  build(make_builder());
  fw::AppHandle app = handle();
  ASSERT_TRUE(app.create_window(fw::WindowSpec{.label = "main"}).ok());
  auto window = record_->windows.at(0);
  std::vector<Json> heard;
  app.listen("ping", [&heard](const Json& event) { heard.push_back(event["payload"]); });
  const fw::PageOrigin service{fw::OriginKind::Remote, "https://app.tavro.example"};
  const fw::PageOrigin sub{fw::OriginKind::Remote, "https://sub.app.tavro.example"};

  // A page listens for its own document, named by the key the window layer
  // gave it; without one it cannot listen.
  EXPECT_EQ(call("plugin:event|listen", {{"event", "ping"}}, service).outcome,
            fw::Outcome::Rejected);
  EXPECT_EQ(call("plugin:event|listen", {{"event", "ping"}, {"document", ""}}, service).value,
            "this page cannot receive events");
  Answer a = call("plugin:event|listen", {{"event", "ping"}, {"document", "doc-a"}}, service);
  Answer b = call("plugin:event|listen", {{"event", "ping"}, {"document", "doc-b"}}, sub);
  ASSERT_EQ(a.outcome, fw::Outcome::Resolved);
  ASSERT_EQ(b.outcome, fw::Outcome::Resolved);
  EXPECT_EQ(
      call("plugin:event|listen", {{"event", "other"}, {"document", "doc-a"}}, service).outcome,
      fw::Outcome::Resolved);
  // Only the document that listened can take its listener away.
  EXPECT_EQ(
      call("plugin:event|unlisten", {{"eventId", a.value}, {"document", "doc-b"}}, sub).outcome,
      fw::Outcome::Resolved);

  const Json payload = {{"__proto__", {{"x", 1}}}, {"n", 1}};
  EXPECT_EQ(call("plugin:event|emit", {{"event", "ping"}, {"payload", payload}}).outcome,
            fw::Outcome::Resolved);
  EXPECT_EQ(call("plugin:event|emit", {{"event", "bad name!"}}).outcome, fw::Outcome::Rejected);

  app.backend().post([&] {
    // The window finds doc-b gone; a new page then takes every listener of
    // the web view with it.
    window->report_gone({"doc-b"});
    app.emit("ping", 2);
    app.backend().post([&] {
      record_->wiring.page_loaded("main");
      app.emit("ping", 3);
      app.exit(0);
    });
  });
  app_->run();

  EXPECT_THAT(heard, ElementsAre(payload, Json(2), Json(3)));
  const std::string to_a = "doc-a@https://app.tavro.example#" + a.value.dump();
  const std::string to_b = "doc-b@https://sub.app.tavro.example#" + b.value.dump();
  // The payload travels as JSON text, keys and their order as sent.
  EXPECT_THAT(window->calls(),
              ElementsAre(R"(event:ping {"__proto__":{"x":1},"n":1} -> )" + to_a + " " + to_b,
                          "event:ping 2 -> " + to_a));
}

// save_download declared its content as decoded bytes; every other command
// gets a handed-over argument back as the exact text the page had.
TEST_F(Bridge, DecodedArgumentsReachOnlyTheCommandsThatDeclaredThem) {
  build(make_builder());
  const std::string bytes = "\x00\xff binary \x80 bytes\n";
  const auto folder = std::filesystem::temp_directory_path() / "tavro-bridge-decoded-test";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  ::setenv("XDG_DOWNLOAD_DIR", folder.c_str(), 1);
  hand_over("content", bytes);
  Answer saved = call("save_download", {{"filename", "handed.bin"}});
  ASSERT_EQ(saved.outcome, fw::Outcome::Resolved) << saved.value;
  std::ifstream in(saved.value.get<std::string>(), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), bytes);
  std::filesystem::remove_all(folder);
  ::unsetenv("XDG_DOWNLOAD_DIR");

  fw::AppHandle app = handle();
  std::vector<Json> heard;
  app.listen("big", [&heard](const Json& event) { heard.push_back(event["payload"]); });
  hand_over("payload", bytes);
  EXPECT_EQ(call("plugin:event|emit", {{"event", "big"}}).outcome, fw::Outcome::Resolved);
  EXPECT_THAT(heard, ElementsAre(Json(base64::encode(bytes))));

  // Refused calls run nothing, decoded arguments or not.
  hand_over("content", bytes);
  EXPECT_EQ(
      call("save_download", {{"filename", "x"}}, {fw::OriginKind::Remote, "https://evil.example"})
          .value,
      "Command save_download not allowed by ACL");
}

TEST(Responder, AnswersExactlyOnceAndNeverLeavesACallPending) {
  std::vector<std::pair<fw::Outcome, std::string>> sent;
  auto sink = [&sent](fw::Outcome outcome, std::string json) { sent.emplace_back(outcome, json); };
  {
    fw::Responder reply(sink);
    reply.resolve(1);
    reply.reject("late");
    reply.resolve(2);
  }
  { fw::Responder forgotten(sink); }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], std::make_pair(fw::Outcome::Resolved, std::string("1")));
  EXPECT_EQ(sent[1].first, fw::Outcome::Rejected);
}

}  // namespace
}  // namespace tavro
