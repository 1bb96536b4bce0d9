#pragma once

// A window system without windows: records what the application asks of it,
// runs posted tasks on the thread that runs the loop, and ends when asked.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/backend.h"

namespace tavro::testing {

class FakeWindow final : public fw::Window {
 public:
  explicit FakeWindow(fw::WindowSpec spec) : spec_(std::move(spec)), visible_(spec_.visible) {}

  const std::string& label() const override { return spec_.label; }
  void show() override { record("show"), visible_ = true; }
  void hide() override { record("hide"), visible_ = false; }
  void set_focus() override { record("focus"); }
  bool is_visible() const override { return visible_; }
  bool is_focused() const override { return false; }
  void start_dragging() override { record("drag"); }
  void close() override { record("close"); }
  std::optional<Json> query(std::string_view name) const override {
    if (name == "title") return Json(spec_.title);
    return std::nullopt;
  }
  // Records "event:<name> <payload> -> <document>@<origin>#<id>, ..." and
  // keeps the callback through which a window reports gone documents.
  void deliver_event(const fw::PageEvent& event,
                     std::function<void(std::vector<std::string>)> gone) override {
    std::string text = "event:" + event.event + " " + event.payload + " ->";
    for (const auto& l : event.listeners) {
      text += " " + l.document + "@" + l.origin + "#" + std::to_string(l.id);
    }
    record(std::move(text));
    std::lock_guard lock(mutex_);
    gone_ = std::move(gone);
  }
  void navigate(const std::string& url) override { record("navigate:" + url); }
  // Records "prompt:<text> [<allow>|<block>]" and keeps the answer for the
  // test to give (answer_prompt); a prompt shown over another withdraws it.
  void show_permission_prompt(const fw::PermissionPrompt& prompt,
                              std::function<void(fw::PromptAnswer)> answered) override {
    withdraw_permission_prompt();
    record("prompt:" + prompt.text + " [" + prompt.allow_label + "|" + prompt.block_label + "]");
    std::lock_guard lock(mutex_);
    prompt_answer_ = std::move(answered);
  }
  void withdraw_permission_prompt() override {
    std::function<void(fw::PromptAnswer)> answered;
    {
      std::lock_guard lock(mutex_);
      answered = std::move(prompt_answer_);
      prompt_answer_ = nullptr;
    }
    if (answered) {
      record("withdrawn");
      answered(fw::PromptAnswer::Withdrawn);
    }
  }
  // Answers the prompt on screen as the user would; false when none is.
  bool answer_prompt(fw::PromptAnswer answer) {
    std::function<void(fw::PromptAnswer)> answered;
    {
      std::lock_guard lock(mutex_);
      answered = std::move(prompt_answer_);
      prompt_answer_ = nullptr;
    }
    if (!answered) return false;
    answered(answer);
    return true;
  }
  bool prompting() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(prompt_answer_);
  }

  const fw::WindowSpec& spec() const { return spec_; }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Reports, as the engine's side would, that these documents are gone.
  void report_gone(std::vector<std::string> documents) {
    std::function<void(std::vector<std::string>)> gone;
    {
      std::lock_guard lock(mutex_);
      gone = gone_;
    }
    if (gone) gone(std::move(documents));
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  fw::WindowSpec spec_;
  std::atomic<bool> visible_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::function<void(std::vector<std::string>)> gone_;
  std::function<void(fw::PromptAnswer)> prompt_answer_;
};

class FakeBackend final : public fw::Backend {
 public:
  struct Record {
    std::vector<std::shared_ptr<FakeWindow>> windows;
    std::vector<std::string> opened;
    std::vector<fw::MessageDialog> dialogs;
    fw::Backend::Wiring wiring;
    bool ran = false;
    int engine_finished = 0;
    // When set, a dialog's answer waits in `answers` for the test to give
    // it; otherwise every dialog is answered with its affirmative button.
    bool hold_answers = false;
    std::vector<std::function<void(bool)>> answers;
  };

  explicit FakeBackend(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == loop_thread_; }

  Result<void> wire(fw::Backend::Wiring wiring) override {
    record_->wiring = std::move(wiring);
    return {};
  }
  std::optional<std::filesystem::path> data_folder() const override { return std::nullopt; }

  Result<std::shared_ptr<fw::Window>> create_window(const fw::WindowSpec& spec) override {
    auto window = std::make_shared<FakeWindow>(spec);
    record_->windows.push_back(window);
    return std::shared_ptr<fw::Window>(window);
  }

  // Runs posted tasks until exit() is called.
  int run(const std::function<void()>& ready) override {
    loop_thread_ = std::this_thread::get_id();
    record_->ran = true;
    ready();
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return exiting_ || !tasks_.empty(); });
      if (tasks_.empty() && exiting_) return code_;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  void exit(int code) override {
    {
      std::lock_guard lock(mutex_);
      if (exiting_) return;
      exiting_ = true;
      code_ = code;
    }
    ready_.notify_one();
  }

  Result<void> open_with_default_handler(const std::string& url) override {
    record_->opened.push_back(url);
    return {};
  }
  Result<void> reveal_in_file_manager(const std::string&) override { return {}; }
  void finish_engine() override { ++record_->engine_finished; }

  void show_message(const fw::MessageDialog& dialog, std::function<void(bool)> answered) override {
    record_->dialogs.push_back(dialog);
    if (record_->hold_answers) {
      record_->answers.push_back(std::move(answered));
      return;
    }
    answered(true);
  }

 private:
  std::shared_ptr<Record> record_;
  std::thread::id loop_thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool exiting_ = false;
  int code_ = 0;
};

}  // namespace tavro::testing
