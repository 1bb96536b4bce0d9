#include "updater/orchestrator.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "framework/updater/client.h"
#include "updater/prompt.h"
#include "updater/status.h"

namespace tavro::updater {

namespace {

constexpr std::string_view kStatusEvent = "update-status";

void emit_status(const fw::AppHandle& app, const Json& payload) {
  app.emit(kStatusEvent, payload);
}

// Every failure of background update work: one diagnostic line and one
// "failed" event, with the same words.
void report_failure(const fw::AppHandle& app, const std::string& text) {
  std::fprintf(stderr, "[updater] atualização não aplicada: %s\n", text.c_str());
  std::fflush(stderr);
  emit_status(app, failed_status(text));
}

// Downloads, verifies and installs `offer`, with one "downloading" event per
// piece; announces the installed version and asks whether to restart now.
Result<void> download_and_install(const fw::AppHandle& app, const fw::update::Client& client,
                                  const fw::update::Offer& offer) {
  const std::string version = offer.version.to_string();
  auto received = std::make_shared<std::uint64_t>(0);
  fw::update::DownloadEvents events;
  events.piece = [app, received](std::optional<std::uint64_t> expected, std::size_t piece) {
    *received += piece;
    emit_status(app, downloading_status(*received, expected));
  };
  events.finished = [] {};
  auto installed = client.download_and_install(offer, events);
  if (!installed) return installed;
  emit_status(app, ready_status(version));
  ask_to_restart(app, version);
  return {};
}

Json reply(Json available, Json error) {
  return Json{{"available", std::move(available)}, {"error", std::move(error)}};
}

}  // namespace

Json check_for_updates(const fw::AppHandle& app) {
  auto client = fw::update::Client::prepare(app);
  if (!client) return reply(nullptr, client.error());
  auto offer = client->check();
  if (!offer) return reply(nullptr, offer.error());
  if (!*offer) return reply(nullptr, nullptr);

  std::string version = (*offer)->version.to_string();
  // The download and install go on after the page has its answer.
  auto work = std::make_shared<std::pair<fw::update::Client, fw::update::Offer>>(
      std::move(*client), std::move(**offer));
  // It waits on the network as long as the transfer takes, so it runs on
  // a thread for blocking work and never holds up the short tasks.
  bool started = app.runtime().spawn_blocking([app, work] {
    auto done = download_and_install(app, work->first, work->second);
    if (!done) report_failure(app, done.error());
  });
  if (!started) report_failure(app, "the update download could not be started");
  return reply(version, nullptr);
}

void start_startup_check(const fw::AppHandle& app, std::chrono::milliseconds delay) {
  // The timer runs on the task pool; the check and what follows it block,
  // so they move to a thread for blocking work.
  app.runtime().after(delay, [app] {
    app.runtime().spawn_blocking([app] {
      auto client = fw::update::Client::prepare(app);
      if (!client) return report_failure(app, client.error());
      auto offer = client->check();
      if (!offer) return report_failure(app, offer.error());
      if (!*offer) return;
      auto done = download_and_install(app, *client, **offer);
      if (!done) report_failure(app, done.error());
    });
  });
}

}  // namespace tavro::updater
