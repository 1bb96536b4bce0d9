#pragma once

// The permission model. Plug-ins (and the shell, under the key "__app-acl__")
// describe what their permissions allow in manifests; a capability names the
// permissions it grants and says to which windows and pages. Resolving a
// capability against the catalogue of manifests gives the grant table, which
// the command bridge consults for every call from a page before the command
// runs. Everything here is built once at start-up and only read afterwards,
// so checks may run concurrently without a lock.

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "framework/bridge/callers.h"
#include "framework/glob.h"
#include "framework/url_pattern.h"

namespace tavro::fw {

// The manifest key of the application's own permissions. Its commands are
// named by their bare name; every other manifest belongs to a plug-in whose
// commands are "plugin:<plug-in>|<command>".
inline constexpr std::string_view kAppManifestKey = "__app-acl__";

// The framework's internal command that hands a page the data of a data
// channel. No grant names it: the application admits it for exactly the
// pages that a command taking a channel admits (see ChannelHub).
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

enum class OriginKind { Local, Remote };

// Where a calling page comes from. A local page is one the framework serves
// from the embedded assets; a remote page is represented by its URL as the
// engine reports it (often just the serialised origin, such as
// "https://app.tavro.example"; an opaque origin arrives as "null").
struct PageOrigin {
  OriginKind kind = OriginKind::Remote;
  std::string url;
};

// One permission of a manifest: the commands it allows and the scope entries
// it adds to its plug-in's scope.
struct Permission {
  std::string identifier;             // within its manifest, e.g. "allow-open-url"
  std::vector<std::string> commands;  // bare command names
  std::vector<Json> scope;            // allow entries for the plug-in as a whole
};

// A named group of permissions. A member without ':' is a permission or set
// of the same manifest; a member with ':' is a full identifier.
struct PermissionSet {
  std::string identifier;
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::string key;  // "__app-acl__", "core:event", "opener", "core" ...
  std::vector<Permission> permissions;
  std::vector<PermissionSet> sets;
};

// All manifests by key. A full permission identifier is the manifest key,
// ':' and the name ("core:event:allow-emit", "opener:default"); an
// identifier without ':' names a permission of the application's manifest.
class PermissionCatalog {
 public:
  void add(PermissionManifest manifest);
  const PermissionManifest* manifest(std::string_view key) const;

 private:
  std::map<std::string, PermissionManifest, std::less<>> manifests_;
};

enum class LocalPages { Refused, Allowed };

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns over web-view labels
  LocalPages local = LocalPages::Refused;
  std::vector<std::string> remote_urls;  // URL pattern texts
  std::vector<std::string> permissions;  // permission or set identifiers
};

// One way a command may be reached: from local pages or from remote pages
// matching a URL pattern, in a window or web view matching a label pattern.
struct GrantEntry {
  OriginKind origin = OriginKind::Local;
  std::optional<UrlPattern> url;  // set for remote entries
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
};

class GrantTable {
 public:
  // Resolves every permission the capability grants down to its commands;
  // each grant of a command adds one entry for local pages (when allowed)
  // and one per remote URL pattern. Fails on an unknown permission or a
  // pattern that does not parse.
  static Result<GrantTable> resolve(const Capability& capability, const PermissionCatalog& catalog);

  // The entries of a command identifier, or nullptr when it is not granted.
  const std::vector<GrantEntry>* find(std::string_view id) const;
  std::size_t size() const { return commands_.size(); }

  // Who may call each granted command at all, whatever the window: local
  // pages (of `local_origin`) and remote pages as the command's entries say.
  // The bridge's channel reads (kChannelFetchCommand) may be made by the
  // callers of the commands in `channel_commands` together.
  CallerTable callers(std::string local_origin,
                      std::span<const std::string> channel_commands) const;

  // The scope granted to a plug-in as a whole: {"allow": [...], "deny": [...]}.
  // Both lists are empty for a plug-in that has none.
  const Json& scope(std::string_view plugin) const;

 private:
  std::map<std::string, std::vector<GrantEntry>, std::less<>> commands_;
  std::map<std::string, Json, std::less<>> scopes_;
};

// The refusal a page receives for a call of `command_id` that the grants do
// not admit.
Error access_refusal(std::string_view command_id);

// The access check for one call. `command_id` is exactly what the page sent.
// On success, the grant entries that admitted the call; otherwise the
// refusal the page receives.
Result<std::vector<const GrantEntry*>> check_access(const GrantTable& table,
                                                    std::string_view command_id,
                                                    std::string_view window_label,
                                                    std::string_view webview_label,
                                                    const PageOrigin& origin);

// The opener's check before it opens a URL for a page: the URL text as a
// whole must match one of the "url" globs of the opener's allow entries and
// none of its deny entries. The match is case-sensitive: the engine hands
// pages' URLs over with the scheme in lower case, and "HTTPS://..." is
// refused rather than guessed at.
Result<void> check_opener_url(const GrantTable& table, std::string_view url);

}  // namespace tavro::fw
