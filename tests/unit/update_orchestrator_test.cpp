// The shell's own update work against a local update service: what a
// page's `check_for_updates` is answered and when, and what the start-up
// check reports ("update-status" events and diagnostic lines).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "fake_backend.h"
#include "framework/app.h"
#include "framework/plugins/plugins.h"
#include "lib/commands.h"
#include "lib/context.h"
#include "update_server.h"
#include "updater/orchestrator.h"

namespace tavro {
namespace {

using test::UpdateServer;
using testing::FakeBackend;

constexpr std::string_view kLine = "[updater] atualização não aplicada: ";
constexpr auto kPatience = std::chrono::seconds(60);

const fw::PageOrigin kService{fw::OriginKind::Remote, "https://app.tavro.example"};

// A manifest offering `version` for this build's platform, to be downloaded
// from `url`.
std::string manifest(const std::string& version, const std::string& url) {
  return Json{{"version", version},
              {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", "c2ln"}}}}}}
      .dump();
}

class Orchestrator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<UpdateServer>();
    server_->put("installer.bin", std::string(256 * 1024, 'x'));
  }
  static void TearDownTestSuite() { server_.reset(); }

  void TearDown() override { app_.reset(); }

  // The shell's application with its update settings pointed at
  // /file/<endpoint> of the local service (plain http, which the settings
  // then allow), and a listener that keeps every "update-status" event.
  void build(const std::string& endpoint) {
    app_.reset();
    {
      std::lock_guard lock(mutex_);
      statuses_.clear();
    }
    auto built = build_context();
    ASSERT_TRUE(built.ok()) << built.error();
    auto context = std::make_shared<fw::Context>(**built);
    context->plugin_settings["updater"].update({{"endpoints", {server_->http("/file/" + endpoint)}},
                                                {"dangerousInsecureTransportProtocol", true}});
    record_ = std::make_shared<FakeBackend::Record>();
    auto app = fw::Builder()
                   .plugin(fw::plugins::updater())
                   .invoke_handler(handle_command)
                   .build(context, std::make_unique<FakeBackend>(record_));
    ASSERT_TRUE(app.ok()) << app.error();
    app_.emplace(std::move(*app));
    app_->handle().listen("update-status", [this](const Json& event) {
      std::lock_guard lock(mutex_);
      statuses_.push_back(event["payload"]);
      changed_.notify_all();
    });
  }

  std::future<Json> check_for_updates() {
    auto answer = std::make_shared<std::promise<Json>>();
    auto future = answer->get_future();
    auto reply = std::make_shared<fw::Responder>([answer](fw::Outcome outcome, std::string json) {
      Json value = Json::parse(json);
      answer->set_value(outcome == fw::Outcome::Resolved ? value : Json{{"rejected", value}});
    });
    record_->wiring.invoke(fw::Invoke{.command = "check_for_updates",
                                      .args = Json::object(),
                                      .window = "main",
                                      .webview = "main",
                                      .origin = kService,
                                      .reply = std::move(reply)});
    return future;
  }

  static Json answer(std::future<Json> future) {
    if (future.wait_for(kPatience) != std::future_status::ready) return "no answer";
    return future.get();
  }

  // Waits until the events satisfy `done`; returns them.
  template <typename Done>
  std::vector<Json> statuses_once(Done done) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return done(statuses_); });
    return statuses_;
  }

  // Waits until the service has answered `path` `count` times.
  static bool answered(const std::string& path, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      const auto paths = server_->answered();
      if (static_cast<std::size_t>(std::count(paths.begin(), paths.end(), path)) >= count) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  static std::unique_ptr<UpdateServer> server_;
  std::shared_ptr<FakeBackend::Record> record_;
  std::optional<fw::App> app_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> statuses_;
};

std::unique_ptr<UpdateServer> Orchestrator::server_;

// A check that finds no update, or fails, is told to the page in its reply
// alone; the start-up check says nothing when there is no update, and one
// "failed" event and one diagnostic line with the same text when its check
// fails. A later failure is the sign that nothing else came: its event and
// line must be the next ones.
TEST_F(Orchestrator, ReportsAFailedCheckOnceAndNoUpdateNotAtAll) {
  const std::string no_release = "Could not fetch a valid release JSON from the remote";
  const std::string later = "`Download request failed with status: 410 Gone`";
  const struct {
    const char* name;
    std::optional<std::string> answer;  // the endpoint's body; none: 404
    Json error;                         // of the reply, and of the start-up check's report
  } kCases[] = {
      {"the same version", manifest(build::kVersion, server_->http("/status/410")), nullptr},
      {"404", std::nullopt, no_release},
      {"not JSON", "<!doctype html><p>oi</p>",
       "error decoding response body: parse error at line 1, column 1: syntax error while "
       "parsing value - invalid literal; last read: '<'"},
  };
  int row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string endpoint = "row" + std::to_string(row++) + ".json";
    const std::string path = "/file/" + endpoint;
    if (c.answer) server_->put(endpoint, *c.answer);
    ::testing::internal::CaptureStderr();
    build(endpoint);

    EXPECT_EQ(answer(check_for_updates()), (Json{{"available", nullptr}, {"error", c.error}}));
    fw::AppHandle app = app_->handle();
    updater::start_startup_check(app, std::chrono::milliseconds(0));
    ASSERT_TRUE(answered(path, 2));

    // The next check finds an update whose download fails.
    server_->put(endpoint, manifest("9.0.0", server_->http("/status/410")));
    updater::start_startup_check(app, std::chrono::milliseconds(0));
    const auto seen = statuses_once([&](const std::vector<Json>& statuses) {
      return std::any_of(statuses.begin(), statuses.end(),
                         [&](const Json& s) { return s.value("message", "") == later; });
    });
    app_.reset();
    const std::string output = ::testing::internal::GetCapturedStderr();

    std::vector<Json> expected;
    std::vector<std::string> lines_expected;
    for (const Json& text : {c.error, Json(later)}) {
      if (text.is_null()) continue;
      expected.push_back(Json{{"status", "failed"}, {"message", text}});
      lines_expected.push_back(text.get<std::string>());
    }
    EXPECT_EQ(seen, expected);
    std::vector<std::string> lines;
    std::size_t at = 0;
    while ((at = output.find(kLine, at)) != std::string::npos) {
      at += kLine.size();
      const std::size_t end = output.find('\n', at);
      lines.push_back(output.substr(at, end - at));
    }
    EXPECT_EQ(lines, lines_expected);
  }
}

// The check and the download wait on the network, so they hold no worker of
// the short-task pool: while as many downloads stall as the pool has
// workers, each check is still answered as soon as it is done.
TEST_F(Orchestrator, AnswersEveryCheckWhileDownloadsStall) {
  const std::string stall = "/file/installer.bin?stall=1";
  server_->put("offer.json", manifest("9.0.0", server_->http(stall)));
  build("offer.json");
  const Json offered = {{"available", "9.0.0"}, {"error", nullptr}};
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answer(check_for_updates()), offered);
  }
  ASSERT_TRUE(answered(stall, workers));

  EXPECT_EQ(answer(check_for_updates()), offered);
  // Every download is still waiting for the rest of its body.
  for (const Json& status : statuses_once([](const auto&) { return true; })) {
    EXPECT_EQ(status.value("status", ""), "downloading") << status;
  }
}

}  // namespace
}  // namespace tavro
