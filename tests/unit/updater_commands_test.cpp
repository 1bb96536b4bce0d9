// The update plug-in's page commands, with the service's steps replaced by
// fakes: what the page's arguments become, what the page is answered, how
// progress reaches the page's channel, and that numbers handed to the page
// are used up and do not outlive it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "fake_backend.h"
#include "framework/app.h"
#include "framework/plugins/plugins.h"
#include "lib/context.h"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using testing::FakeBackend;
using ::testing::HasSubstr;
using ::testing::Pair;

// The id of the page's n-th channel.
std::string channel_id(int n) {
  // Padding to 32 characters gives every channel an id of equal length: channel_id(10) is thirty
  // zeros followed by "10". The digits written are decimal, which are hex digits as well, so
  // different numbers always give different ids.
  std::string hex = std::to_string(n);
  return std::string(32 - hex.size(), '0') + hex;
}
// The origin send() puts on each call, so the commands are exercised as a remote page reaches them
// and not as local content would.
const fw::PageOrigin kService{fw::OriginKind::Remote, "https://app.tavro.example"};

// What the page receives for one call: whether it resolved or was rejected, and the answer's JSON
// text already parsed. A rejection carries its message as a JSON string, which is why tests
// compare `value` directly with text.
struct Answer {
  fw::Outcome outcome;
  Json value;
};

// What the fake steps were given, and what they answer.
struct Service {
  // Guards the records below: the steps write them on a worker thread while tests read them on
  // their own. The settings further down are changed without it, so change them only while no call
  // is pending.
  std::mutex mutex;
  std::vector<fw::update::CheckRequest> checks;
  std::vector<fw::update::RequestOptions> downloads;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> installs;  // version, bytes
  std::vector<fw::update::InstallOptions> install_options;
  // The thread the latest check ran on, kept so that a test can compare it with the one that sent
  // the call.
  std::thread::id worker;

  // Has three meanings for the page: an offer is answered with its number and details, an empty
  // optional with null, and a failure with a rejection.
  Result<std::optional<fw::update::Offer>> check_result = std::optional(offer("1.2.0"));
  // The body of the download, one entry for each progress report: 2 and 3 bytes, which join to
  // "abcde" and add up to the default content_length of 5. Change the two together.
  std::vector<std::string> pieces = {"ab", "cde"};
  // The length the server is said to announce. Reset it for a response without one, which the page
  // sees as a null contentLength.
  std::optional<std::uint64_t> content_length = 5;
  Result<void> download_result;  // a failure here fails the download after its body
  // When set, the check waits for it before it answers.
  std::shared_future<void> check_gate;

  // `version` must parse, since the result is dereferenced unchecked. The raw manifest gets a
  // leading "v" that the parsed version lacks, so offer("1.2.0") shows whether an answer was taken
  // from the parsed fields ("1.2.0") or from the raw text ("v1.2.0").
  static fw::update::Offer offer(const char* version) {
    fw::update::Offer offer;
    offer.version = *Version::parse(version);
    offer.current = *Version::parse("0.1.2");
    offer.entry = {"https://app.tavro.example/setup.exe", "c2ln"};
    offer.manifest.version = offer.version;
    offer.manifest.notes = "Notas";
    offer.manifest.pub_date = "2026-12-01T10:00:00Z";
    offer.manifest.raw = Json{{"version", std::string("v") + version}, {"notes", "Notas"}};
    return offer;
  }

  // The steps capture `this`, so this object must outlive any application built with them. Each
  // fake first notes what it was given and then answers from the settings above, so a test steers
  // the outcome without replacing a step.
  fw::update::Steps steps() {
    return {
        .inputs =
            [] {
              // Fixed values, so the results don't depend on the machine or package the suite runs
              // from.
              return fw::update::CheckInputs{*Version::parse("0.1.2"), "linux", "x86_64", "deb"};
            },
        .check =
            [this](const fw::update::CheckRequest& request) {
              // Waits before taking the mutex; a check held at the gate would otherwise block
              // every test that wants to look at the records.
              if (check_gate.valid()) check_gate.wait();
              std::lock_guard lock(mutex);
              worker = std::this_thread::get_id();
              checks.push_back(request);
              return check_result;
            },
        .download =
            [this](const fw::update::Offer&, std::string_view,
                   const fw::update::RequestOptions& request,
                   const fw::update::DownloadEvents& events) -> Result<std::vector<std::uint8_t>> {
          {
            // The lock lasts only for this inner block. The events below reach into the page's
            // channel and must not run while the records are locked.
            std::lock_guard lock(mutex);
            downloads.push_back(request);
          }
          std::vector<std::uint8_t> body;
          for (const auto& piece : pieces) {
            // The total is passed with every piece, not just the first; turning that into one
            // "Started" followed by "Progress" messages is left to the command under test.
            events.piece(content_length, piece.size());
            body.insert(body.end(), piece.begin(), piece.end());
          }
          // Reported before the result is looked at, so even a failing download has delivered its
          // whole body and its end. A signature that fails to verify looks like this to the page.
          events.finished();
          if (!download_result) return fail(download_result.error());
          return body;
        },
        .install =
            [this](const fw::update::Offer& offer, std::span<const std::uint8_t> bytes,
                   const fw::update::InstallOptions& options) {
              // The bytes are copied into the record because the span only borrows them for the
              // length of this call.
              std::lock_guard lock(mutex);
              install_options.push_back(options);
              installs.emplace_back(offer.version.to_string(),
                                    std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
              return Result<void>();
            },
    };
  }
};

// Runs the real plug-in inside an application whose window layer is a FakeBackend. A test sends
// calls through the record's wiring as a page would, gets each answer through a future, and then
// looks into service_ for what reached the steps. The application is rebuilt by calling build()
// again.
class UpdaterCommands : public ::testing::Test {
 protected:
  // Gives each test an application without extra settings. A test that needs others calls build()
  // itself, which replaces this one.
  void SetUp() override { build(Json::object()); }

  // Builds the application with the shell's context, the updater settings
  // given extra `settings`, and the fake steps; `package_kind` stands in for
  // the build's own.
  void build(const Json& settings, std::optional<std::string> package_kind = {}) {
    // The ASSERTs here return from build() alone, not from the test that called it.
    auto built = build_context();
    ASSERT_TRUE(built.ok()) << built.error();
    // Works on a copy of the built context, so the changes for one test stay in that test's
    // application.
    auto context = std::make_shared<fw::Context>(**built);
    // Merges key by key: the given settings replace those of the same name and the rest, such as
    // the endpoints, stay. An empty object changes nothing.
    context->plugin_settings["updater"].update(settings);
    if (package_kind) context->bundle_type = *package_kind;
    // A fresh record for each build, so that record_->wiring leads to the new application and not
    // to the one before. The service_ records are not reset and carry over from build to build.
    record_ = std::make_shared<FakeBackend::Record>();
    auto app = fw::Builder()
                   .plugin(fw::plugins::updater(service_.steps()))
                   .build(context, std::make_unique<FakeBackend>(record_));
    ASSERT_TRUE(app.ok()) << app.error();
    // Destroys the application of an earlier build() before the new one takes its place.
    app_.emplace(std::move(*app));
  }

  // Returns without waiting for the answer, so a test can act while the command is still at work.
  // The promise is shared with the reply, which may come after this function has ended, and from
  // another thread. A promise takes one value, so a second answer to the same call would throw.
  std::future<Answer> send(const std::string& command, Json args) {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    auto reply = std::make_shared<fw::Responder>([answer](fw::Outcome outcome, std::string json) {
      answer->set_value({outcome, Json::parse(json)});
    });
    record_->wiring.invoke(fw::Invoke{.command = command,
                                      .args = std::move(args),
                                      .window = "main",
                                      .webview = "main",
                                      .origin = kService,
                                      .reply = std::move(reply)});
    return future;
  }

  // Bounds the wait at 10 seconds. A command that never answers then fails the test with a made-up
  // rejection, instead of hanging the whole suite.
  static Answer wait(std::future<Answer> future) {
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {fw::Outcome::Rejected, "no answer"};
    }
    return future.get();
  }

  // Blocks the calling thread until the answer is there. When the command also reports through a
  // channel, the reading therefore has to happen on a second thread.
  Answer call(const std::string& command, Json args = Json::object()) {
    return wait(send(command, std::move(args)));
  }

  // Checks and answers the offer's number.
  fw::Rid checked() {
    // Needs check_result to hold an offer: the null answered for "no update" has no fields to look
    // up. Each call stores a new offer under a new number, even when the version is the same.
    Answer answer = call("plugin:updater|check");
    EXPECT_EQ(answer.outcome, fw::Outcome::Resolved) << answer.value;
    return answer.value.value("rid", fw::Rid{0});
  }

  // Reads the page channel the way the page does until it ends.
  std::vector<Json> read_channel(int n = 0) {
    // Each fetch may bring several messages or none, so they are collected in order until one says
    // `end`. A rejected fetch, including the one wait() makes up after its time limit, also ends
    // the loop; a reader thread therefore can't go on forever.
    std::vector<Json> messages;
    for (;;) {
      Answer read = call("plugin:__channel__|fetch", {{"id", channel_id(n)}});
      if (read.outcome != fw::Outcome::Resolved) {
        ADD_FAILURE() << read.value;
        return messages;
      }
      for (const auto& message : read.value["messages"]) messages.push_back(message);
      if (read.value["end"] == true) return messages;
    }
  }

  // The form in which a page passes a channel as an argument: an object with one marked key
  // holding the id.
  static Json channel(int n = 0) { return Json{{"__TAVRO_CHANNEL__", channel_id(n)}}; }

  // Declared before app_ and so destroyed after it. The application's steps point into this
  // object, and reordering the members would leave them dangling during teardown.
  Service service_;
  std::shared_ptr<FakeBackend::Record> record_;
  std::optional<fw::App> app_;
};

// Follows one check in both directions: the page's arguments into the CheckRequest, then the offer
// into the answer.
TEST_F(UpdaterCommands, CheckHandsThePagesOptionsToTheCheckAndAnswersInOrder) {
  Answer answer = call("plugin:updater|check", {{"headers", {{"X-Canal", "beta"}}},
                                                {"timeout", 1500},
                                                {"proxy", "http://127.0.0.1:3128"},
                                                {"target", "linux-custom"},
                                                {"allowDowngrades", true}});
  ASSERT_EQ(answer.outcome, fw::Outcome::Resolved) << answer.value;
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so this holds only while Json keeps keys in the order
  // they were inserted.
  for (const auto& item : answer.value.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("rid", "currentVersion", "version", "date", "body", "rawJson"));
  EXPECT_TRUE(answer.value["rid"].is_number_unsigned());
  EXPECT_EQ(answer.value["currentVersion"], "0.1.2");
  EXPECT_EQ(answer.value["version"], "1.2.0");
  EXPECT_EQ(answer.value["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(answer.value["body"], "Notas");
  // The manifest as it was published, "v" included, next to the parsed "1.2.0" above.
  EXPECT_EQ(answer.value["rawJson"], Json::parse(R"({"version":"v1.2.0","notes":"Notas"})"));

  std::lock_guard lock(service_.mutex);
  ASSERT_EQ(service_.checks.size(), 1u);
  const auto& request = service_.checks[0];
  // The page's arguments name no endpoint; the address comes from the application's own settings.
  EXPECT_THAT(request.endpoints, ElementsAre("https://app.tavro.example/download/latest.json"));
  // The page's target doesn't overwrite the machine's own: "linux" stays in the inputs and
  // "linux-custom" travels beside it.
  EXPECT_EQ(request.inputs.target, "linux");
  EXPECT_THAT(request.request.headers, ElementsAre(Pair("X-Canal", "beta")));
  EXPECT_EQ(request.request.timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(request.request.proxy, "http://127.0.0.1:3128");
  EXPECT_EQ(request.target, "linux-custom");
  EXPECT_EQ(request.downgrades, fw::update::Downgrades::Allowed);
  EXPECT_FALSE(request.request.accept_invalid_certs);
  EXPECT_FALSE(request.request.allow_insecure_transport);
  // The check waits on the network: it never runs on the thread that
  // dispatches calls.
  EXPECT_NE(service_.worker, std::this_thread::get_id());
}

// Covers the two other endings of a check, none and failure, and that the TLS exceptions are taken
// from the application's settings, since the page's call here mentions neither.
TEST_F(UpdaterCommands, CheckAnswersNoUpdateFailuresAndTheSettingsTlsFlags) {
  build({{"dangerousAcceptInvalidCerts", true}, {"dangerousAcceptInvalidHostnames", true}});
  // Headers as pairs may repeat a name; nothing given means defaults.
  service_.check_result = std::optional<fw::update::Offer>();
  // The pairs are spelled with Json::array because plain braces around pairs that begin with a
  // string would build an object, where the second "A" could not stand beside the first. A null
  // timeout counts as one not given.
  Answer none = call("plugin:updater|check",
                     {{"headers", Json::array({Json::array({"A", "1"}), Json::array({"A", "2"})})},
                      {"timeout", nullptr}});
  EXPECT_EQ(none.outcome, fw::Outcome::Resolved);
  EXPECT_TRUE(none.value.is_null());
  {
    std::lock_guard lock(service_.mutex);
    const auto& request = service_.checks.at(0);
    EXPECT_THAT(request.request.headers, ElementsAre(Pair("A", "1"), Pair("A", "2")));
    EXPECT_FALSE(request.request.timeout);
    EXPECT_FALSE(request.target);
    EXPECT_EQ(request.downgrades, fw::update::Downgrades::Refused);
    EXPECT_TRUE(request.request.accept_invalid_certs);
    EXPECT_TRUE(request.request.accept_invalid_hostnames);
  }

  // The step's message must reach the page word for word, with nothing put around it.
  service_.check_result = fail("Could not fetch a valid release JSON from the remote");
  Answer failed = call("plugin:updater|check");
  EXPECT_EQ(failed.outcome, fw::Outcome::Rejected);
  EXPECT_EQ(failed.value, "Could not fetch a valid release JSON from the remote");
}

// Each row is wrong in one way, and its complete message is compared because that text is all the
// page learns about its mistake.
TEST_F(UpdaterCommands, RefusesBadArgumentsBeforeAnythingRuns) {
  // A real offer is needed so that rows with a valid `rid` are refused for their other argument
  // and not for the number.
  const fw::Rid rid = checked();
  const std::string offer = std::to_string(rid);
  // The command without its plug-in prefix, the arguments, and the exact rejection. Rows run in
  // order against the same application, so none may depend on an offer that an earlier row could
  // have used up.
  const struct {
    const char* command;
    Json args;
    std::string text;
  } cases[] = {
      {"check",
       {{"headers", "X-A: 1"}},
       "invalid args `headers` for command `plugin:updater|check`: invalid type: string "
       "\"X-A: 1\", expected a map or a sequence of name and value pairs"},
      {"check",
       {{"headers", Json::array({Json::array({"A"})})}},
       "invalid args `headers` for command `plugin:updater|check`: invalid type: sequence, "
       "expected a pair of a name and a value"},
      {"check",
       {{"headers", {{"A", 1}}}},
       "invalid args `headers` for command `plugin:updater|check`: invalid type: integer `1`, "
       "expected a header value"},
      {"check",
       {{"headers", {{"Bad Name", "1"}}}},
       "invalid args `headers` for command `plugin:updater|check`: invalid header name "
       "\"Bad Name\""},
      // A line break in a value would let the page write headers of its own.
      {"check",
       {{"headers", {{"A", "1\r\nHost: evil.example"}}}},
       "invalid args `headers` for command `plugin:updater|check`: invalid value of the header "
       "\"A\""},
      {"check",
       {{"timeout", "1s"}},
       "invalid args `timeout` for command `plugin:updater|check`: invalid type: string \"1s\", "
       "expected an integer"},
      {"check",
       {{"timeout", -1}},
       "invalid args `timeout` for command `plugin:updater|check`: invalid value: integer `-1`, "
       "expected a number of milliseconds"},
      {"check",
       {{"proxy", "no proxy"}},
       "invalid args `proxy` for command `plugin:updater|check`: invalid value: string \"no "
       "proxy\", expected a URL"},
      {"check",
       {{"allowDowngrades", "yes"}},
       "invalid args `allowDowngrades` for command `plugin:updater|check`: invalid type: string "
       "\"yes\", expected a boolean"},
      {"download",
       {{"rid", rid}},
       "invalid args `onEvent` for command `plugin:updater|download`: command "
       "plugin:updater|download missing required key onEvent"},
      {"download",
       {{"onEvent", channel()}},
       "invalid args `rid` for command `plugin:updater|download`: command "
       "plugin:updater|download missing required key rid"},
      {"download", {{"rid", 999}, {"onEvent", channel()}}, "resource id 999 is invalid"},
      {"download_and_install", {{"rid", -3}, {"onEvent", channel()}}, "resource id -3 is invalid"},
      {"download_and_install",
       {{"rid", rid}, {"onEvent", channel()}, {"timeout", true}},
       "invalid args `timeout` for command `plugin:updater|download_and_install`: invalid type: "
       "boolean `true`, expected an integer"},
      {"install",
       {{"updateRid", rid}},
       "invalid args `bytesRid` for command `plugin:updater|install`: command "
       "plugin:updater|install missing required key bytesRid"},
      // An offer is no download.
      {"install", {{"updateRid", rid}, {"bytesRid", rid}}, "resource id " + offer + " is invalid"},
  };
  for (const auto& c : cases) {
    Answer answer = call(std::string("plugin:updater|") + c.command, c.args);
    EXPECT_EQ(answer.outcome, fw::Outcome::Rejected) << c.command << " " << c.args;
    EXPECT_EQ(answer.value, c.text) << c.command << " " << c.args;
  }
  {
    std::lock_guard lock(service_.mutex);
    // The one check is the one made by checked() at the start; none of the refused ones reached
    // the step.
    EXPECT_EQ(service_.checks.size(), 1u);
    EXPECT_TRUE(service_.downloads.empty());
    EXPECT_TRUE(service_.installs.empty());
  }
  // None of the refusals used the offer up, not even the one that named it
  // in a download_and_install with a bad time limit.
  EXPECT_EQ(call("plugin:resources|close", {{"rid", rid}}).outcome, fw::Outcome::Resolved);
}

// Takes an offer through the separate calls: check gives the first number, download turns it into
// a second one for the bytes, and install consumes the two together.
TEST_F(UpdaterCommands, DownloadReportsThroughTheChannelAndInstallUsesBothNumbersUp) {
  const fw::Rid rid = checked();
  // The page starts reading its channel before the download call arrives.
  auto reader = std::async(std::launch::async, [this] { return read_channel(); });
  Answer downloaded =
      call("plugin:updater|download",
           {{"rid", rid}, {"onEvent", channel()}, {"headers", {{"X-Extra", "1"}}}, {"timeout", 9}});
  ASSERT_EQ(downloaded.outcome, fw::Outcome::Resolved) << downloaded.value;
  ASSERT_TRUE(downloaded.value.is_number_unsigned());
  // The page gets a number and never the bytes themselves; they stay with the application until
  // install names them.
  const auto bytes_rid = downloaded.value.get<fw::Rid>();

  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Two pieces become four messages: the first piece yields "Started" with the length 5 and also
  // its own "Progress" of 2, the second a "Progress" of 3, and the end "Finished".
  EXPECT_THAT(reader.get(),
              ElementsAre(Json::parse(R"({"event":"Started","data":{"contentLength":5}})"),
                          Json::parse(R"({"event":"Progress","data":{"chunkLength":2}})"),
                          Json::parse(R"({"event":"Progress","data":{"chunkLength":3}})"),
                          Json::parse(R"({"event":"Finished"})")));
  {
    std::lock_guard lock(service_.mutex);
    // The download's own headers and time limit; the check before it was given none, so these can
    // only come from this call.
    EXPECT_THAT(service_.downloads.at(0).headers, ElementsAre(Pair("X-Extra", "1")));
    EXPECT_EQ(service_.downloads.at(0).timeout, std::chrono::milliseconds(9));
  }

  Answer installed = call("plugin:updater|install", {{"updateRid", rid}, {"bytesRid", bytes_rid}});
  EXPECT_EQ(installed.outcome, fw::Outcome::Resolved) << installed.value;
  EXPECT_TRUE(installed.value.is_null());
  {
    std::lock_guard lock(service_.mutex);
    ASSERT_EQ(service_.installs.size(), 1u);
    EXPECT_EQ(service_.installs[0].first, "1.2.0");
    // The pieces "ab" and "cde" arrive joined and in order.
    EXPECT_EQ(std::string(service_.installs[0].second.begin(), service_.installs[0].second.end()),
              "abcde");
    // The install settings come from the build's updater settings.
    EXPECT_EQ(service_.install_options.at(0).mode, fw::InstallMode::Passive);
    // The installer is named by the product, "Tavro-1.2.0-installer.exe" in
    // "Tavro-1.2.0-updater-XXXXXX", not by the package "tavro-desktop".
    EXPECT_EQ(service_.install_options.at(0).product, "Tavro");
  }
  // Both numbers are gone by now, yet the message names the offer's: that one is looked up first.
  Answer again = call("plugin:updater|install", {{"updateRid", rid}, {"bytesRid", bytes_rid}});
  EXPECT_EQ(again.value, "resource id " + std::to_string(rid) + " is invalid");
}

// Both offers have the same version and contents, so only their numbers tell them apart. A
// download is tied to the offer it was made from, not to an equal one.
TEST_F(UpdaterCommands, BytesInstallOnlyUnderTheOfferTheyWereVerifiedFor) {
  const fw::Rid first = checked();
  const fw::Rid second = checked();
  // Without an announced length the page must get an explicit null, not a missing key or a zero.
  service_.content_length.reset();
  auto reader = std::async(std::launch::async, [this] { return read_channel(); });
  Answer downloaded = call("plugin:updater|download", {{"rid", first}, {"onEvent", channel()}});
  ASSERT_EQ(downloaded.outcome, fw::Outcome::Resolved) << downloaded.value;
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reader.get().at(0),
            Json::parse(R"({"event":"Started","data":{"contentLength":null}})"));

  // Both numbers are valid here; it is their combination that is refused, so the message differs
  // from the one for an invalid number.
  Answer mixed =
      call("plugin:updater|install", {{"updateRid", second}, {"bytesRid", downloaded.value}});
  EXPECT_EQ(mixed.outcome, fw::Outcome::Rejected);
  EXPECT_THAT(mixed.value.get<std::string>(), HasSubstr("were not downloaded for the update"));
  // The refusal used nothing up.
  EXPECT_EQ(call("plugin:updater|install", {{"updateRid", first}, {"bytesRid", downloaded.value}})
                .outcome,
            fw::Outcome::Resolved);
}

// The single call does both steps and answers null, since no bytes are left over for the page to
// name.
TEST_F(UpdaterCommands, DownloadAndInstallUsesTheOfferUpAndPassesFailuresOn) {
  const fw::Rid rid = checked();
  auto reader = std::async(std::launch::async, [this] { return read_channel(); });
  Answer done = call("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", channel()}});
  EXPECT_EQ(done.outcome, fw::Outcome::Resolved) << done.value;
  EXPECT_TRUE(done.value.is_null());
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // "Started", two "Progress" and "Finished", the same as for a plain download.
  EXPECT_EQ(reader.get().size(), 4u);
  {
    std::lock_guard lock(service_.mutex);
    EXPECT_EQ(service_.installs.size(), 1u);
  }
  // Nothing reads channel 1. The separate id keeps this refused call out of what the next reader
  // of channel 0 receives.
  EXPECT_EQ(
      call("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", channel(1)}}).value,
      "resource id " + std::to_string(rid) + " is invalid");

  // A signature that does not verify: the page has seen "Finished", then
  // the failure; nothing is installed.
  service_.download_result = fail("The signature verification failed");
  const fw::Rid next = checked();
  reader = std::async(std::launch::async, [this] { return read_channel(); });
  Answer failed =
      call("plugin:updater|download_and_install", {{"rid", next}, {"onEvent", channel()}});
  EXPECT_EQ(failed.outcome, fw::Outcome::Rejected);
  EXPECT_EQ(failed.value, "The signature verification failed");
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // "Finished" means only that the body has arrived. Whether the update succeeded is told by the
  // call's answer, which is a rejection here.
  EXPECT_EQ(reader.get().back(), Json::parse(R"({"event":"Finished"})"));
  std::lock_guard lock(service_.mutex);
  // Still the one installation from the first half of the test.
  EXPECT_EQ(service_.installs.size(), 1u);
}

// A .deb or .rpm installation belongs to the system's package manager: the
// page may still learn that a version is out, but nothing is downloaded or
// installed, and each refusal comes at once.
TEST_F(UpdaterCommands, APackageManagersInstallationChecksButNeverDownloadsOrInstalls) {
  // One service_ serves both rounds, which is why its records are cleared at the start of each;
  // otherwise the checks for emptiness would depend on the round before.
  for (const char* kind : {"deb", "rpm"}) {
    SCOPED_TRACE(kind);
    service_.downloads.clear();
    service_.installs.clear();
    // Only the context's package kind changes. The fake inputs say "deb" in both rounds, so the
    // "rpm" refusal shows that the commands go by the context.
    build(Json::object(), kind);
    // For "deb" the text names ".deb" and apt, for "rpm" it names ".rpm" and dnf. One side of the
    // comparison is made a std::string so that the text is compared and not two pointers.
    const std::string refusal = std::string("esta instalação do Tavro veio de um pacote .") + kind +
                                " e só o gerenciador de pacotes do sistema pode atualizá-la; "
                                "instale a versão nova por ele (" +
                                (kind == std::string("deb") ? "apt" : "dnf") +
                                " ou a central de programas)";
    const fw::Rid rid = checked();
    for (const char* command : {"plugin:updater|download", "plugin:updater|download_and_install"}) {
      SCOPED_TRACE(command);
      // The reader is started although nothing will be sent: a page already waiting on its channel
      // has to be released by the refusal.
      auto reader = std::async(std::launch::async, [this] { return read_channel(); });
      Answer refused = call(command, {{"rid", rid}, {"onEvent", channel()}});
      EXPECT_EQ(refused.outcome, fw::Outcome::Rejected);
      EXPECT_EQ(refused.value, refusal);
      // The channel ends without a message, so the page stops waiting.
      ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_TRUE(reader.get().empty());
    }
    // An offer's number is given for the bytes as well, which would otherwise be answered as an
    // invalid number. Getting the package refusal instead shows that it is decided before the
    // numbers are looked at.
    Answer install = call("plugin:updater|install", {{"updateRid", rid}, {"bytesRid", rid}});
    EXPECT_EQ(install.outcome, fw::Outcome::Rejected);
    EXPECT_EQ(install.value, refusal);
    std::lock_guard lock(service_.mutex);
    EXPECT_TRUE(service_.downloads.empty());
    EXPECT_TRUE(service_.installs.empty());
  }
}

// Covers the ways a number can lose its page: a new page loaded into the window, a load while the
// check is still running, and the window being closed.
TEST_F(UpdaterCommands, NumbersDoNotOutliveThePage) {
  const fw::Rid rid = checked();
  // Stands for a reload or a navigation: the window stays the same, but its new page must not
  // inherit the old page's offer.
  record_->wiring.page_loaded("main");
  EXPECT_EQ(call("plugin:updater|download", {{"rid", rid}, {"onEvent", channel()}}).value,
            "resource id " + std::to_string(rid) + " is invalid");

  // A check that ends after its page went away gives the next page nothing.
  std::promise<void> gate;
  // Holds the worker inside the check step. The dispatching thread stays free, which lets the test
  // load a page while the answer is outstanding.
  service_.check_gate = gate.get_future().share();
  auto pending = send("plugin:updater|check", Json::object());
  // This has to come before the gate opens. With the two swapped the check could finish for the
  // old page, and the late case would not be tested.
  record_->wiring.page_loaded("main");
  gate.set_value();
  Answer late = wait(std::move(pending));
  EXPECT_EQ(late.outcome, fw::Outcome::Rejected);
  EXPECT_EQ(late.value, "the page went away");
  // Lets later checks run without a gate. The pending check has been answered, so no step is
  // reading this member any more.
  service_.check_gate = {};

  // Closing the window ends what it held as well.
  const fw::Rid kept = checked();
  record_->wiring.window_closed("main");
  EXPECT_EQ(call("plugin:resources|close", {{"rid", kept}}).value,
            "resource id " + std::to_string(kept) + " is invalid");
}

// What a page keeps is bounded: a new download of an offer replaces the
// bytes kept for it (six downloads keep one), and past the limits of 16
// offers and 4 downloads the page's oldest go.
TEST_F(UpdaterCommands, APageKeepsBoundedOffersAndDownloads) {
  // A new channel for each download, 0 to 10 over this test, so no reader can receive the messages
  // or the end of an earlier one.
  int channels = 0;
  // Runs a whole download and hands back the number of its bytes. It uses EXPECT and not ASSERT,
  // because ASSERT returns without a value and this lambda has to return one.
  const auto download = [&](fw::Rid offer) {
    const int n = channels++;
    auto reader = std::async(std::launch::async, [this, n] { return read_channel(n); });
    Answer answer = call("plugin:updater|download", {{"rid", offer}, {"onEvent", channel(n)}});
    EXPECT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.outcome, fw::Outcome::Resolved) << answer.value;
    return answer.value.get<fw::Rid>();
  };
  const auto invalid = [](fw::Rid rid) {
    return "resource id " + std::to_string(rid) + " is invalid";
  };
  const auto install = [&](fw::Rid offer, fw::Rid bytes) {
    return call("plugin:updater|install", {{"updateRid", offer}, {"bytesRid", bytes}});
  };

  const fw::Rid rid = checked();
  std::vector<fw::Rid> again;
  for (int i = 0; i < 6; ++i) again.push_back(download(rid));
  // Numbers 0 to 4 were replaced one after another, and the refusal names the bytes and not the
  // offer, so `rid` itself is still good. again[5] is the one kept.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(install(rid, again[i]).value, invalid(again[i])) << i;

  std::vector<fw::Rid> offers, bytes;
  // The downloads held start at one, again[5]. The fourth of these makes five, over the limit of
  // 4, and again[5] goes; the fifth pushes out bytes[0]. That leaves bytes[1] to bytes[4].
  for (int i = 0; i < 5; ++i) {
    offers.push_back(checked());
    bytes.push_back(download(offers.back()));
  }
  // Five downloads of other offers: the oldest of the page's downloads went
  // first (the six of `rid`'s, then the first of these).
  EXPECT_EQ(install(rid, again[5]).value, invalid(again[5]));
  EXPECT_EQ(install(offers[0], bytes[0]).value, invalid(bytes[0]));
  // The oldest download still held can be installed. This uses up offers[1] too, leaving `rid` and
  // four of the five.
  EXPECT_EQ(install(offers[1], bytes[1]).outcome, fw::Outcome::Resolved);

  // Five offers are kept now; with 13 more, 16 at most, the two oldest went:
  // `rid` and the first of the five.
  for (int i = 0; i < 13; ++i) checked();
  EXPECT_EQ(call("plugin:resources|close", {{"rid", rid}}).value, invalid(rid));
  EXPECT_EQ(call("plugin:resources|close", {{"rid", offers[0]}}).value, invalid(offers[0]));
  // The oldest offer left, since offers[1] was used up by its installation. That it still closes
  // shows that no more than two were dropped.
  EXPECT_EQ(call("plugin:resources|close", {{"rid", offers[2]}}).outcome, fw::Outcome::Resolved);
}

// Closing releases the offer at once, so the second attempt gets the same refusal as a number that
// was never given out.
TEST_F(UpdaterCommands, ThePageMayCloseWhatItNoLongerNeeds) {
  const fw::Rid rid = checked();
  Answer closed = call("plugin:resources|close", {{"rid", rid}});
  EXPECT_EQ(closed.outcome, fw::Outcome::Resolved) << closed.value;
  EXPECT_EQ(call("plugin:resources|close", {{"rid", rid}}).value,
            "resource id " + std::to_string(rid) + " is invalid");
}

}  // namespace
}  // namespace tavro
