/*
 * Decides whether a page's permission request is granted, refused or put to the user, and runs the
 * prompts one at a time. A fixed table gives each kind its rule; SitePermissions applies it
 * together with the stored answers, and only to origins of the service. PermissionPrompts settles
 * clear verdicts at once and queues the others, showing the front one when the window is visible.
 * An answer is stored before the page hears of it and before the queue moves on, because waiting
 * requests are weighed again against the store.
 */
#include "lib/site_permissions.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/url.h"

namespace tavro {

namespace {

using fw::PermissionKind;

// row_for falls back to the last row, so the refusing Unknown row must stay at the end.
constexpr PermissionRow kTable[] = {
    {PermissionKind::Notifications, PermissionRule::ask,
     "messages, reminders and finished work reach the user outside the window, which is what "
     "users expect of an application in a window of its own"},
    {PermissionKind::Geolocation, PermissionRule::ask,
     "where the user is belongs to the user; the service may have a use for it, so the user "
     "decides"},
    {PermissionKind::Camera, PermissionRule::ask,
     "calls and pictures need it, and nothing else may see through it unasked"},
    {PermissionKind::Microphone, PermissionRule::ask,
     "calls and recordings need it, and nothing else may listen unasked"},
    {PermissionKind::ScreenCapture, PermissionRule::refuse,
     "the shell has no picker of which screen or window to share, and sharing all of it on one "
     "click would show far more than the user meant"},
    {PermissionKind::PointerLock, PermissionRule::refuse,
     "the application has no game or 3-D view that needs the pointer hidden and held, and the "
     "engine shows no notice of how to get it back"},
    {PermissionKind::StorageAccess, PermissionRule::refuse,
     "only an embedded frame of another site asks to use its own cookies under the service's "
     "pages, which is how trackers follow a user; sign-in runs in the window itself"},
    {PermissionKind::MediaKeys, PermissionRule::refuse,
     "the application plays no protected media, and a key system identifies the machine"},
    {PermissionKind::DeviceInfo, PermissionRule::with_media,
     "the names of cameras and microphones tell about the machine; a page that may already use "
     "them needs them to offer a choice, no other page does"},
    {PermissionKind::Clipboard, PermissionRule::refuse,
     "pasting with the keyboard or the menu needs no permission; only a script reading what the "
     "user copied elsewhere, unseen, does"},
    {PermissionKind::MediaPlugins, PermissionRule::refuse,
     "the shell installs nothing on a page's behalf"},
    {PermissionKind::Unknown, PermissionRule::refuse,
     "what this version does not know it cannot weigh, so it is refused"},
};

const PermissionRow& row_for(PermissionKind kind) {
  for (const PermissionRow& row : kTable) {
    if (row.kind == kind) return row;
  }
  // A kind without a row of its own gets the rule of Unknown and is refused.
  return kTable[std::size(kTable) - 1];
}

// The site as the prompt names it: the host, with the port when the origin
// does not use the default one.
std::string site_name(std::string_view origin) {
  const auto parts = url::parse(origin);
  if (!parts || !parts->host) return std::string(origin);
  std::string name = *parts->host;
  if (parts->port && parts->port != url::default_port(parts->scheme)) {
    name += ":" + std::to_string(*parts->port);
  }
  return name;
}

bool holds(const fw::PermissionRequest& request, PermissionKind kind) {
  return std::find(request.kinds.begin(), request.kinds.end(), kind) != request.kinds.end();
}

}  // namespace

std::span<const PermissionRow> permission_table() {
  return kTable;
}

SitePermissions::SitePermissions(std::string_view service_origin, fw::PermissionStore store)
    : store_(std::move(store)) {
  // The same two patterns as the access grants: the service host and its
  // subdomains, over https, on the default port.
  const auto parts = url::parse(service_origin);
  // Without a usable service origin the pattern list stays empty, so no origin matches and every
  // request is refused.
  if (!parts || !parts->host || parts->host->empty()) return;
  const std::string& host = *parts->host;
  for (const std::string& text : {"https://" + host, "https://*." + host}) {
    if (auto pattern = fw::UrlPattern::parse(text)) service_.push_back(std::move(pattern).value());
  }
}

bool SitePermissions::is_service_origin(std::string_view origin) const {
  // An origin is a URL without a path; nothing with more than that, or
  // without a host, names one.
  const auto parts = url::parse(origin);
  if (!parts || !parts->host || !parts->userinfo.empty() || !parts->query.empty() ||
      !parts->fragment.empty() || (!parts->path.empty() && parts->path != "/")) {
    return false;
  }
  return std::any_of(service_.begin(), service_.end(),
                     [&](const fw::UrlPattern& pattern) { return pattern.matches(*parts); });
}

// One refused or blocked kind refuses the whole request, whatever the others say. Otherwise a
// single unanswered kind is enough to ask: with the camera allowed earlier and the microphone
// never answered, the verdict is ask, and the prompt then names both.
PermissionVerdict SitePermissions::decide(const fw::PermissionRequest& request) const {
  if (request.kinds.empty() || !is_service_origin(request.origin)) return PermissionVerdict::refuse;
  bool all_allowed = true;
  for (PermissionKind kind : request.kinds) {
    switch (row_for(kind).rule) {
      case PermissionRule::refuse:
        return PermissionVerdict::refuse;
      case PermissionRule::with_media:
        // Only answers already stored count here, so a first request for the camera and device
        // information together is refused without a prompt.
        if (state(request.origin, kind) != fw::PermissionState::Granted) {
          return PermissionVerdict::refuse;
        }
        break;
      case PermissionRule::ask: {
        const auto answer = store_.answer(request.origin, kind);
        if (answer == fw::PermissionAnswer::Block) return PermissionVerdict::refuse;
        if (!answer) all_allowed = false;
        break;
      }
    }
  }
  return all_allowed ? PermissionVerdict::allow : PermissionVerdict::ask;
}

// Gives the state a page may read without asking, from the same table and store as decide. Prompt
// means that the kind can be asked for and has no answer yet.
fw::PermissionState SitePermissions::state(std::string_view origin, PermissionKind kind) const {
  if (!is_service_origin(origin)) return fw::PermissionState::Denied;
  switch (row_for(kind).rule) {
    case PermissionRule::refuse:
      return fw::PermissionState::Denied;
    case PermissionRule::with_media: {
      // Either device is enough. A missing answer compares unequal to Allow, so it counts as no.
      const bool media =
          store_.answer(origin, PermissionKind::Camera) == fw::PermissionAnswer::Allow ||
          store_.answer(origin, PermissionKind::Microphone) == fw::PermissionAnswer::Allow;
      return media ? fw::PermissionState::Granted : fw::PermissionState::Denied;
    }
    case PermissionRule::ask:
      break;
  }
  const auto answer = store_.answer(origin, kind);
  if (!answer) return fw::PermissionState::Prompt;
  return *answer == fw::PermissionAnswer::Allow ? fw::PermissionState::Granted
                                                : fw::PermissionState::Denied;
}

std::vector<std::pair<std::string, bool>> SitePermissions::notification_answers() const {
  std::vector<std::pair<std::string, bool>> answers;
  for (const auto& [origin, answer] : store_.answers_for(PermissionKind::Notifications)) {
    // The store may hold answers for origins that do not match the service; they are left out, as
    // decide would refuse those origins anyway.
    if (is_service_origin(origin)) {
      answers.emplace_back(origin, answer == fw::PermissionAnswer::Allow);
    }
  }
  return answers;
}

Result<void> SitePermissions::remember(const fw::PermissionRequest& request,
                                       fw::PermissionAnswer answer) {
  // Starts as success and takes the first failure only; the remaining kinds are still stored after
  // one fails.
  Result<void> kept;
  for (PermissionKind kind : request.kinds) {
    // Kinds settled by the table are not stored, since the user was not asked about them.
    if (row_for(kind).rule != PermissionRule::ask) continue;
    auto done = store_.remember(request.origin, kind, answer);
    if (!done && kept) kept = std::move(done);
  }
  return kept;
}

fw::PermissionPrompt prompt_for(const fw::PermissionRequest& request) {
  // Each kind with the ask rule needs its wording here, or the prompt would ask for it without
  // naming it.
  std::vector<std::string> wishes;
  if (holds(request, PermissionKind::Notifications)) {
    wishes.emplace_back("mostrar notificações na sua área de trabalho");
  }
  if (holds(request, PermissionKind::Geolocation)) wishes.emplace_back("saber a sua localização");
  const bool camera = holds(request, PermissionKind::Camera);
  const bool microphone = holds(request, PermissionKind::Microphone);
  if (camera && microphone) {
    wishes.emplace_back("usar a sua câmera e o seu microfone");
  } else if (camera) {
    wishes.emplace_back("usar a sua câmera");
  } else if (microphone) {
    wishes.emplace_back("usar o seu microfone");
  }
  std::string text = "O site " + site_name(request.origin) + " quer ";
  for (std::size_t i = 0; i < wishes.size(); ++i) {
    // With three wishes, the second is preceded by ", " and the third by " e ", giving "A, B e C".
    if (i > 0) text += i + 1 == wishes.size() ? " e " : ", ";
    text += wishes[i];
  }
  text += ".";
  return {.text = std::move(text), .allow_label = "Permitir", .block_label = "Bloquear"};
}

PermissionPrompts::PermissionPrompts(std::shared_ptr<SitePermissions> permissions, Seams seams)
    : permissions_(std::move(permissions)), seams_(std::move(seams)) {}

void PermissionPrompts::request(const fw::PermissionRequest& request,
                                std::function<void(bool)> decide) {
  switch (permissions_->decide(request)) {
    case PermissionVerdict::allow:
      decide(true);
      return;
    case PermissionVerdict::refuse:
      decide(false);
      return;
    case PermissionVerdict::ask:
      // The request waits here together with its callback, which runs once the request leaves the
      // queue.
      pending_.push_back({request, std::move(decide)});
      next();
      return;
  }
}

// Resumes a queue that next left waiting because the window was hidden.
void PermissionPrompts::shown() {
  next();
}

void PermissionPrompts::page_changed() {
  // The queue is emptied and the prompt marked as gone before the window is told to withdraw it,
  // so a Withdrawn answer arriving during that call is ignored by answered and no callback runs
  // twice.
  auto pending = std::move(pending_);
  pending_.clear();
  if (showing_) {
    showing_ = false;
    if (auto window = seams_.window ? seams_.window() : nullptr)
      window->withdraw_permission_prompt();
  }
  // Refuses the waiting requests, the one on screen included, without storing an answer.
  for (Pending& request : pending) request.decide(false);
}

void PermissionPrompts::next() {
  if (showing_) return;
  while (!pending_.empty()) {
    // Answered meanwhile (the same question, a moment before): decided
    // without asking again.
    const PermissionVerdict verdict = permissions_->decide(pending_.front().request);
    if (verdict != PermissionVerdict::ask) {
      Pending done = std::move(pending_.front());
      // Removed before its callback runs, so that a page change triggered from there cannot decide
      // it a second time.
      pending_.pop_front();
      done.decide(verdict == PermissionVerdict::allow);
      continue;
    }
    auto window = seams_.window ? seams_.window() : nullptr;
    // A hidden window shows nothing; the prompt waits until it is shown.
    if (!window || !window->is_visible()) return;
    // Set before the window is called, since answered drops an answer that comes while no prompt
    // is marked as showing. The request itself stays at the front of the queue until then.
    showing_ = true;
    const std::uint64_t prompt = ++shown_prompt_;
    window->show_permission_prompt(prompt_for(pending_.front().request),
                                   [weak = weak_from_this(), prompt](fw::PromptAnswer answer) {
                                     if (auto self = weak.lock()) self->answered(prompt, answer);
                                   });
    return;
  }
}

void PermissionPrompts::answered(std::uint64_t prompt, fw::PromptAnswer answer) {
  // The number tells a late answer from a current one: if prompt 1 was withdrawn and prompt 2 is
  // showing, an answer for 1 must not decide the request of 2.
  if (!showing_ || prompt != shown_prompt_ || pending_.empty()) return;
  showing_ = false;
  Pending done = std::move(pending_.front());
  pending_.pop_front();
  // A withdrawn prompt refuses this request only; nothing is stored, so the page may ask again.
  if (answer == fw::PromptAnswer::Withdrawn) {
    done.decide(false);
  } else {
    const auto kept = answer == fw::PromptAnswer::Allow ? fw::PermissionAnswer::Allow
                                                        : fw::PermissionAnswer::Block;
    // A failure to store is only reported; the page still receives the user's answer.
    if (auto stored = permissions_->remember(done.request, kept); !stored && seams_.diagnose) {
      seams_.diagnose(
          "tavro: a resposta ao pedido de permissão vale só até o Tavro fechar, pois "
          "não pôde ser guardada: " +
          stored.error());
    }
    done.decide(answer == fw::PromptAnswer::Allow);
  }
  // Moves on to the next request. If it asks the same as the one just allowed, the stored answer
  // settles it without a second prompt.
  next();
}

}  // namespace tavro
