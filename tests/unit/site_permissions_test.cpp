/*
 * Checks which permission requests are granted, refused or put to the user, and what is kept of an
 * answer on disk. One fixture gives each test its own folder and loads the stored answers from a
 * file in it; a second, built on the first, adds a fake window and the queue of prompts. A request
 * given to the queue is settled at once from the rules and the stored answers, or waits for a
 * prompt on the window, and its result comes back through a callback. The queue holds its prompts
 * until it is told that the window is shown.
 */
#include "lib/site_permissions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fake_backend.h"
#include "file_helpers.h"
#include "framework/permission_store.h"

namespace {

namespace fs = std::filesystem;
using tavro::PermissionPrompts;
using tavro::PermissionVerdict;
using tavro::SitePermissions;
using tavro::fw::PermissionAnswer;
using tavro::fw::PermissionKind;
using tavro::fw::PermissionRequest;
using tavro::fw::PermissionState;
using tavro::fw::PermissionStore;
using tavro::fw::PromptAnswer;
using tavro::testing::FakeWindow;
using tavro::testing_files::names_in;
using tavro::testing_files::read_file;
using tavro::testing_files::write_file;

// The origin that counts as the service in these tests. Its subdomains over https count too, as
// the table in the first test shows.
constexpr const char* kService = "https://app.tavro.example";

// Starts each test without a permissions file: the folder is created, but the file only appears
// once a store writes an answer or the test writes the text itself.
class SitePermissionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // The random suffix keeps tests that run at the same time in separate processes out of each
    // other's folder.
    root_ = fs::temp_directory_path() / ("tavro-permissions-" + std::to_string(random()));
    fs::create_directories(root_);
    file_ = root_ / "permissions.json";
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail a test that has passed.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Loads the file anew on each call, so a second call sees what a restarted program would see:
  // only what reached the disk.
  SitePermissions permissions() const {
    return SitePermissions(kService, PermissionStore::load(file_));
  }

  fs::path root_;
  fs::path file_;
};

PermissionRequest asking(std::string origin, std::vector<PermissionKind> kinds) {
  return PermissionRequest{.origin = std::move(origin), .kinds = std::move(kinds)};
}

// Runs one set of stored answers against a table of origins and kinds. An origin outside the
// service is refused whatever it asks for; within the service the stored answer decides, and
// without one the user is asked, but only for the kinds that can be asked for at all.
TEST_F(SitePermissionFiles, OnlyTheServiceIsAskedAndEveryOtherPermissionFollowsTheTable) {
  // What the user answered before, for the service itself.
  {
    // This store is gone before the answers are used, so what the table sees has been through the
    // file.
    auto store = PermissionStore::load(file_);
    ASSERT_TRUE(store.remember(kService, PermissionKind::Geolocation, PermissionAnswer::Allow));
    ASSERT_TRUE(store.remember(kService, PermissionKind::Microphone, PermissionAnswer::Block));
    // Stored for a subdomain only. The table then expects the camera to be allowed there and still
    // asked for on the service's own origin, since an answer holds for one exact origin.
    ASSERT_TRUE(store.remember("https://video.app.tavro.example", PermissionKind::Camera,
                               PermissionAnswer::Allow));
  }
  const SitePermissions site = permissions();
  // A request for several kinds gets one verdict for all of them. Camera with microphone on the
  // service is refused, because the microphone is blocked although the camera has no answer; on
  // the video subdomain the same pair is asked, because the camera is allowed but the microphone
  // has no answer. An empty list of kinds is refused.
  const struct {
    const char* origin;
    std::vector<PermissionKind> kinds;
    PermissionVerdict expected;
  } cases[] = {
      {kService, {PermissionKind::Notifications}, PermissionVerdict::ask},
      {"https://chat.app.tavro.example", {PermissionKind::Notifications}, PermissionVerdict::ask},
      {"https://a.b.app.tavro.example", {PermissionKind::Camera}, PermissionVerdict::ask},
      {"https://APP.tavro.example", {PermissionKind::Notifications}, PermissionVerdict::ask},
      {"https://app.tavro.example:443", {PermissionKind::Notifications}, PermissionVerdict::ask},
      // Not the service: refused without asking.
      {"https://evilapp.tavro.example", {PermissionKind::Notifications}, PermissionVerdict::refuse},
      {"https://app.tavro.example.evil.example",
       {PermissionKind::Notifications},
       PermissionVerdict::refuse},
      {"http://app.tavro.example", {PermissionKind::Notifications}, PermissionVerdict::refuse},
      {"https://app.tavro.example:8443",
       {PermissionKind::Notifications},
       PermissionVerdict::refuse},
      {"https://accounts.google.com", {PermissionKind::Notifications}, PermissionVerdict::refuse},
      {"tavro://localhost", {PermissionKind::Notifications}, PermissionVerdict::refuse},
      {"http://localhost:1420", {PermissionKind::Geolocation}, PermissionVerdict::refuse},
      {"https://user@app.tavro.example",
       {PermissionKind::Notifications},
       PermissionVerdict::refuse},
      {"https://app.tavro.example/inbox",
       {PermissionKind::Notifications},
       PermissionVerdict::refuse},
      {"null", {PermissionKind::Notifications}, PermissionVerdict::refuse},
      {"", {PermissionKind::Notifications}, PermissionVerdict::refuse},
      // Remembered answers decide without asking, each permission on its own.
      {kService, {PermissionKind::Geolocation}, PermissionVerdict::allow},
      {kService, {PermissionKind::Microphone}, PermissionVerdict::refuse},
      {kService, {PermissionKind::Camera}, PermissionVerdict::ask},
      {kService, {PermissionKind::Camera, PermissionKind::Microphone}, PermissionVerdict::refuse},
      {"https://video.app.tavro.example",
       {PermissionKind::Camera, PermissionKind::Microphone},
       PermissionVerdict::ask},
      {"https://video.app.tavro.example", {PermissionKind::Camera}, PermissionVerdict::allow},
      // The rest of the table: never asked.
      {"https://video.app.tavro.example", {PermissionKind::DeviceInfo}, PermissionVerdict::allow},
      {kService, {PermissionKind::DeviceInfo}, PermissionVerdict::refuse},
      {kService, {PermissionKind::ScreenCapture}, PermissionVerdict::refuse},
      {kService, {PermissionKind::PointerLock}, PermissionVerdict::refuse},
      {kService, {PermissionKind::StorageAccess}, PermissionVerdict::refuse},
      {kService, {PermissionKind::MediaKeys}, PermissionVerdict::refuse},
      {kService, {PermissionKind::Clipboard}, PermissionVerdict::refuse},
      {kService, {PermissionKind::MediaPlugins}, PermissionVerdict::refuse},
      {kService, {PermissionKind::Unknown}, PermissionVerdict::refuse},
      {kService, {PermissionKind::Geolocation, PermissionKind::Unknown}, PermissionVerdict::refuse},
      {kService, {}, PermissionVerdict::refuse},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the verdicts alone would not tell which origin was
    // being decided.
    SCOPED_TRACE(std::string(c.origin) + ", " + std::to_string(c.kinds.size()) + " kinds");
    EXPECT_EQ(site.decide(asking(c.origin, c.kinds)), c.expected);
  }
  // The state a page can query has to agree with the verdict: allowed is Granted, blocked is
  // Denied, and a kind without an answer that would be asked for is Prompt.
  EXPECT_EQ(site.state(kService, PermissionKind::Geolocation), PermissionState::Granted);
  EXPECT_EQ(site.state(kService, PermissionKind::Microphone), PermissionState::Denied);
  EXPECT_EQ(site.state(kService, PermissionKind::Notifications), PermissionState::Prompt);
  // An origin that would be refused without a prompt reads Denied, not Prompt, so that the state
  // never promises a question that will not come.
  EXPECT_EQ(site.state("https://accounts.google.com", PermissionKind::Notifications),
            PermissionState::Denied);
  EXPECT_EQ(site.state(kService, PermissionKind::PointerLock), PermissionState::Denied);
}

// Answers through one object, then loads a second one from the same file and expects the same
// verdicts from it.
TEST_F(SitePermissionFiles, AnswersOutliveTheProcessInAFileOfTheUsersOwn) {
  {
    auto site = permissions();
    ASSERT_TRUE(
        site.remember(asking(kService, {PermissionKind::Notifications}), PermissionAnswer::Allow));
    ASSERT_TRUE(
        site.remember(asking("https://chat.app.tavro.example", {PermissionKind::Notifications}),
                      PermissionAnswer::Block));
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(names_in(root_), std::set<std::string>{"permissions.json"});
#ifndef _WIN32
    // Mode 0600: the owner may read and write, and no bit is set for the group or for others.
    EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
  }
  // Built from the file alone, as after a restart. The allowed and the blocked origin keep their
  // own answers, and a kind nobody answered is still asked for.
  const auto again = permissions();
  EXPECT_EQ(again.decide(asking(kService, {PermissionKind::Notifications})),
            PermissionVerdict::allow);
  EXPECT_EQ(again.decide(asking("https://chat.app.tavro.example", {PermissionKind::Notifications})),
            PermissionVerdict::refuse);
  EXPECT_EQ(again.decide(asking(kService, {PermissionKind::Geolocation})), PermissionVerdict::ask);
}

// Each damaged text has to load as a store without answers and with a description of the damage,
// and the store must remain usable: the next answer writes a whole file that loads without
// complaint.
TEST_F(SitePermissionFiles, ADamagedFileHoldsNoAnswerAndTheNextAnswerReplacesIt) {
  const struct {
    const char* what;
    const char* text;
  } cases[] = {
      {"empty", ""},
      {"cut short", R"({"format": 1, "origins": {"https://app.tavro.example": {"notif)"},
      {"not JSON", "\x89PNG\r\n"},
      {"another format", R"({"format": 2, "origins": {}})"},
      {"an answer that is no answer",
       R"({"format": 1, "origins": {"https://app.tavro.example": {"notifications": true}}})"},
      {"origins that are no object", R"({"format": 1, "origins": []})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file_, c.text);
    std::string damage;
    // The second argument receives the description of the damage; loading still returns a store to
    // work with.
    auto store = PermissionStore::load(file_, &damage);
    EXPECT_FALSE(damage.empty());
    EXPECT_EQ(store.answer(kService, PermissionKind::Notifications), std::nullopt);
    ASSERT_TRUE(store.remember(kService, PermissionKind::Camera, PermissionAnswer::Block));
    // Emptied so that the check after the second load cannot pass or fail on the text left by the
    // first.
    damage.clear();
    auto reread = PermissionStore::load(file_, &damage);
    EXPECT_EQ(damage, "");
    EXPECT_EQ(reread.answer(kService, PermissionKind::Camera), PermissionAnswer::Block);
  }
  // Answers for origins that are not the service's (a file written by hand)
  // reach nothing.
  write_file(file_, R"({"format": 1, "origins": {
                         "https://app.tavro.example": {"notifications": "allow"},
                         "https://chat.app.tavro.example": {"notifications": "block"},
                         "https://evil.example": {"notifications": "allow"},
                         "tavro://localhost": {"notifications": "allow"}}})");
  {
    const auto site = permissions();
    // Of the four origins in the file only the two that belong to the service are listed, each
    // with true for allow and false for block.
    EXPECT_EQ(site.notification_answers(),
              (std::vector<std::pair<std::string, bool>>{
                  {kService, true}, {"https://chat.app.tavro.example", false}}));
    EXPECT_EQ(site.decide(asking("https://evil.example", {PermissionKind::Notifications})),
              PermissionVerdict::refuse);
  }
  // A permission a later version keeps is no damage; it is left out.
  write_file(file_, R"({"format": 1, "origins": {"https://app.tavro.example":
                         {"midi": "allow", "geolocation": "allow"}}})");
  // The unknown name beside it must not cost the user the geolocation answer, so the load reports
  // no damage and that answer is still there.
  std::string damage;
  auto store = PermissionStore::load(file_, &damage);
  EXPECT_EQ(damage, "");
  EXPECT_EQ(store.answer(kService, PermissionKind::Geolocation), PermissionAnswer::Allow);
}

TEST_F(SitePermissionFiles, AnAnswerThatCannotBeWrittenStillHoldsForTheRun) {
  // The folder "gone" is never created, which makes the write fail on any system without changing
  // access rights.
  const fs::path missing = root_ / "gone" / "permissions.json";
  auto store = PermissionStore::load(missing);
  auto kept = store.remember(kService, PermissionKind::Notifications, PermissionAnswer::Allow);
  ASSERT_FALSE(kept);
  // The message has to name the path, so that whoever reads it can tell which file could not be
  // written.
  EXPECT_NE(kept.error().find("gone"), std::string::npos) << kept.error();
  EXPECT_EQ(store.answer(kService, PermissionKind::Notifications), PermissionAnswer::Allow);
}

// The prompts of a window, with the window as a fake that records them.
class PermissionPromptQueue : public SitePermissionFiles {
 protected:
  // The base set-up comes first because it sets the path that the queue's store is loaded from.
  void SetUp() override {
    SitePermissionFiles::SetUp();
    window_ = std::make_shared<FakeWindow>(tavro::fw::WindowSpec{.label = "main"});
    make_prompts(file_);
  }

  // Replaces the queue with one that reads its answers from the given file. The window stays the
  // same, so the prompts it recorded before still count afterwards. The seams capture the fixture
  // and look up the window at the time of the call.
  void make_prompts(const fs::path& file) {
    prompts_ = std::make_shared<PermissionPrompts>(
        std::make_shared<SitePermissions>(kService, PermissionStore::load(file)),
        PermissionPrompts::Seams{
            .window = [this] { return window_; },
            .diagnose = [this](const std::string& line) { lines_.push_back(line); },
        });
  }

  // Asks as a page would; the answer lands in `answers_` under `name`.
  void ask(const std::string& name, PermissionRequest request) {
    // The callback may run inside this call, when the request is settled at once, or much later,
    // when a prompt is answered or the page goes. It therefore holds its own copy of the name.
    prompts_->request(request, [this, name](bool granted) {
      answers_.push_back(name + (granted ? ": granted" : ": denied"));
    });
  }

  // Picks the prompts out of everything the window recorded, in order, so that calls such as the
  // one that shows it do not disturb the counts.
  std::vector<std::string> prompts_shown() const {
    std::vector<std::string> shown;
    for (const auto& call : window_->calls()) {
      if (call.starts_with("prompt:")) shown.push_back(call);
    }
    return shown;
  }

  // Showing the fake window does not by itself release the queue; the second call tells it that
  // prompts may now appear.
  void reveal() {
    window_->show();
    prompts_->shown();
  }

  std::shared_ptr<FakeWindow> window_;
  std::shared_ptr<PermissionPrompts> prompts_;
  // In the order the callbacks ran, which the tests rely on to see what was answered first.
  std::vector<std::string> answers_;
  // Diagnostic lines from the queue; it stays empty as long as every answer could be written.
  std::vector<std::string> lines_;
};

// Follows four questions of the service through the queue: held while the window is hidden, shown
// singly in the order they were asked, then answered from the stored answers by a new queue.
TEST_F(PermissionPromptQueue, WaitForTheWindowAndComeOneAtATime) {
  ask("first", asking(kService, {PermissionKind::Notifications}));
  ask("again", asking(kService, {PermissionKind::Notifications}));
  ask("where", asking("https://maps.app.tavro.example", {PermissionKind::Geolocation}));
  ask("call", asking(kService, {PermissionKind::Camera, PermissionKind::Microphone}));
  // Refused at once, hidden window or not.
  ask("foreign", asking("https://evil.example", {PermissionKind::Notifications}));
  // Only the foreign request has an answer; the four others are waiting, and no prompt has reached
  // the hidden window.
  EXPECT_EQ(answers_, std::vector<std::string>{"foreign: denied"});
  EXPECT_TRUE(prompts_shown().empty());

  reveal();
  ASSERT_EQ(prompts_shown(),
            std::vector<std::string>{"prompt:O site app.tavro.example quer mostrar notificações "
                                     "na sua área de trabalho. [Permitir|Bloquear]"});
  // Answering a prompt also brings up the next one within the same call, which is why the count
  // can be checked right after it.
  ASSERT_TRUE(window_->answer_prompt(PromptAnswer::Allow));
  // The same question asked twice is answered once.
  EXPECT_EQ(answers_,
            (std::vector<std::string>{"foreign: denied", "first: granted", "again: granted"}));
  ASSERT_EQ(prompts_shown().size(), 2u);
  EXPECT_EQ(prompts_shown()[1],
            "prompt:O site maps.app.tavro.example quer saber a sua localização. "
            "[Permitir|Bloquear]");
  ASSERT_TRUE(window_->answer_prompt(PromptAnswer::Block));
  ASSERT_EQ(prompts_shown().size(), 3u);
  // Two kinds asked for together make one prompt that names both, not one prompt for each.
  EXPECT_EQ(prompts_shown()[2],
            "prompt:O site app.tavro.example quer usar a sua câmera e o seu microfone. "
            "[Permitir|Bloquear]");
  ASSERT_TRUE(window_->answer_prompt(PromptAnswer::Block));
  EXPECT_EQ(answers_.back(), "call: denied");
  EXPECT_FALSE(window_->prompting());

  // Asked again after "Bloquear": denied without a prompt, also after a
  // restart.
  ask("later", asking("https://maps.app.tavro.example", {PermissionKind::Geolocation}));
  make_prompts(file_);
  // Only ever asked for together with the camera. The block given to that pair was stored for each
  // kind, so the microphone alone is denied too.
  ask("restarted", asking(kService, {PermissionKind::Microphone}));
  ask("granted before", asking(kService, {PermissionKind::Notifications}));
  // Still the three prompts from before the restart: the last three requests were settled from
  // stored answers.
  EXPECT_EQ(prompts_shown().size(), 3u);
  EXPECT_EQ(
      std::vector<std::string>(answers_.end() - 3, answers_.end()),
      (std::vector<std::string>{"later: denied", "restarted: denied", "granted before: granted"}));
  EXPECT_TRUE(lines_.empty());
}

// A page that goes away has its open questions answered with a denial, but that denial is not the
// user's and must not be stored.
TEST_F(PermissionPromptQueue, APageThatGoesTakesItsQuestionsWithItUnanswered) {
  reveal();
  ask("shown", asking(kService, {PermissionKind::Notifications}));
  ask("waiting", asking(kService, {PermissionKind::Geolocation}));
  ASSERT_TRUE(window_->prompting());
  prompts_->page_changed();
  EXPECT_FALSE(window_->prompting());
  EXPECT_EQ(answers_, (std::vector<std::string>{"shown: denied", "waiting: denied"}));
  // Nothing was kept: the next page is asked.
  ask("next page", asking(kService, {PermissionKind::Notifications}));
  EXPECT_TRUE(window_->prompting());
  // The prompts are "shown" and "next page". "waiting" was denied while still in the queue and
  // never reached the window.
  EXPECT_EQ(prompts_shown().size(), 2u);
}

TEST_F(PermissionPromptQueue, AnAnswerThatCannotBeKeptIsSaidAndStillGiven) {
  // Has to come before the reveal, which tells the current queue that the window is shown; a queue
  // made later would not know.
  make_prompts(root_ / "gone" / "permissions.json");
  reveal();
  ask("page", asking(kService, {PermissionKind::Notifications}));
  ASSERT_TRUE(window_->answer_prompt(PromptAnswer::Allow));
  EXPECT_EQ(answers_, std::vector<std::string>{"page: granted"});
  // One line for the one failed write, and it names the path.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("gone"), std::string::npos) << lines_[0];
  // For the rest of the run the answer holds.
  ask("again", asking(kService, {PermissionKind::Notifications}));
  EXPECT_EQ(answers_.back(), "again: granted");
  // The second request was granted from memory, since nothing could be written, and so needed no
  // new prompt.
  EXPECT_EQ(prompts_shown().size(), 1u);
}

}  // namespace
