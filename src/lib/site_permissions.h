#pragma once

// Which page may use what the engine guards behind a permission: desktop
// notifications, the location, the camera and the microphone are asked of
// the user, for the service's own pages only, and the answer is kept per
// origin; everything else the engine may ask follows the table below without
// asking. Pages of any other origin (a foreign frame, the sign-in host, the
// boot page, the local machine) are refused without asking.
//
// The prompts wait their turn: one at a time per window, never while the
// window is hidden, and a request whose answer is known by the time its turn
// comes (the user answered the same question a moment ago) is decided
// without asking again.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/backend.h"
#include "framework/permission_store.h"
#include "framework/url_pattern.h"

namespace tavro {

enum class PermissionRule {
  ask,  // service pages are asked about, the answer is kept
  // granted to service pages that hold the camera or the microphone, refused
  // to every other page, never asked
  with_media,
  refuse,  // refused to every page, never asked
};

struct PermissionRow {
  fw::PermissionKind kind;
  PermissionRule rule;
  std::string_view why;
};

// One row for every kind the engine names.
std::span<const PermissionRow> permission_table();

enum class PermissionVerdict { allow, refuse, ask };

class SitePermissions {
 public:
  // `service_origin`: the application's https origin; its host's subdomains
  // count as the service too.
  SitePermissions(std::string_view service_origin, fw::PermissionStore store);

  bool is_service_origin(std::string_view origin) const;

  PermissionVerdict decide(const fw::PermissionRequest& request) const;
  fw::PermissionState state(std::string_view origin, fw::PermissionKind kind) const;

  // The service origins whose notifications the user allowed (true) or
  // blocked (false). An answer kept for any other origin (a file written by
  // hand) counts for nothing.
  std::vector<std::pair<std::string, bool>> notification_answers() const;

  // Keeps the user's answer for each kind of the request that is asked
  // about. The failure is the store's: the answer still holds for this run.
  Result<void> remember(const fw::PermissionRequest& request, fw::PermissionAnswer answer);

 private:
  std::vector<fw::UrlPattern> service_;
  fw::PermissionStore store_;
};

// The prompt for `request`, naming the site by its host (and port, when it
// is not the default one).
fw::PermissionPrompt prompt_for(const fw::PermissionRequest& request);

// The prompts of one window, in the order their requests came.
class PermissionPrompts : public std::enable_shared_from_this<PermissionPrompts> {
 public:
  struct Seams {
    // The window, while it exists.
    std::function<std::shared_ptr<fw::Window>()> window;
    // Where a failure to keep an answer is told, one line.
    std::function<void(const std::string& line)> diagnose;
  };
  PermissionPrompts(std::shared_ptr<SitePermissions> permissions, Seams seams);

  void request(const fw::PermissionRequest& request, std::function<void(bool)> decide);
  // The window became visible: a prompt that waited for it is shown.
  void shown();
  // The page that asked is gone: its requests are refused, nothing is kept.
  void page_changed();

 private:
  struct Pending {
    fw::PermissionRequest request;
    std::function<void(bool)> decide;
  };
  void next();
  void answered(std::uint64_t prompt, fw::PromptAnswer answer);

  std::shared_ptr<SitePermissions> permissions_;
  Seams seams_;
  std::deque<Pending> pending_;
  // The prompt on screen answers for the first pending request.
  bool showing_ = false;
  std::uint64_t shown_prompt_ = 0;
};

}  // namespace tavro
