/*
 * Turns a capability into a lookup table from command identifiers to grant entries, then answers
 * access questions from it. GrantTable::resolve parses the patterns once, expands permission names
 * through the catalogue, and files the same entries under each resulting command, with scope
 * entries collected by plug-in beside them. check_access and check_opener_url read that table, and
 * callers reduces it to a CallerTable that knows nothing of windows. The entries check_access
 * returns point into the table, so the table must outlive them.
 */
#include "framework/bridge/acl.h"

#include <utility>

#include "core/url.h"

namespace tavro::fw {
namespace {

// Sets may hold sets; a chain deeper than this can only be a cycle.
constexpr int kMaxSetDepth = 16;

// The pointer refers into the catalogue, so a list of these holds only while the catalogue is
// unchanged; resolve uses its list up before returning.
struct Granted {
  std::string manifest_key;
  const Permission* permission;
};

// Drops a leading "core:", so "core:event" gives "event", while "opener" and a bare "core" stay as
// they are.
std::string plugin_of(std::string_view manifest_key) {
  std::string_view plugin = manifest_key;
  if (plugin.starts_with("core:")) plugin.remove_prefix(5);
  return std::string(plugin);
}

// For "core:event" and "emit" this gives "plugin:event|emit". The result is a key of the grant
// table, which check_access searches with the page's text as sent, so the spelling must agree
// exactly.
std::string command_identifier(std::string_view manifest_key, std::string_view command) {
  if (manifest_key == kAppManifestKey) return std::string(command);
  return "plugin:" + plugin_of(manifest_key) + "|" + std::string(command);
}

// Appends to out each permission the identifier leads to, following sets depth first. A permission
// reached by two routes is appended twice. A failure leaves earlier finds in out, so the caller
// must then drop the list.
Result<void> expand(const PermissionCatalog& catalog, std::string_view identifier, int depth,
                    std::vector<Granted>& out) {
  if (depth > kMaxSetDepth) {
    return fail("permission set " + std::string(identifier) + " nests too deeply");
  }
  // The last colon divides key from name because a key may hold a colon itself:
  // "core:event:allow-emit" splits into "core:event" and "allow-emit".
  const std::size_t colon = identifier.rfind(':');
  const std::string_view key =
      colon == std::string_view::npos ? kAppManifestKey : identifier.substr(0, colon);
  const std::string_view name =
      colon == std::string_view::npos ? identifier : identifier.substr(colon + 1);
  const PermissionManifest* manifest = catalog.manifest(key);
  if (manifest) {
    // Permissions are searched before sets, so a permission hides a set of the same name.
    for (const auto& permission : manifest->permissions) {
      if (permission.identifier == name) {
        out.push_back({manifest->key, &permission});
        return {};
      }
    }
    for (const auto& set : manifest->sets) {
      if (set.identifier != name) continue;
      for (const auto& member : set.members) {
        // A bare member gets this set's key, because without a colon the recursive call would look
        // for it in the application's manifest.
        const std::string full =
            member.find(':') == std::string::npos ? std::string(key) + ":" + member : member;
        auto expanded = expand(catalog, full, depth + 1, out);
        if (!expanded) return expanded;
      }
      return {};
    }
  }
  return fail("permission " + std::string(identifier) + " not found");
}

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
  for (const auto& pattern : patterns) {
    if (pattern.matches(label)) return true;
  }
  return false;
}

Json empty_scope() {
  return Json{{"allow", Json::array()}, {"deny", Json::array()}};
}

}  // namespace

// The key is copied out first because the manifest is then moved as a whole. A second manifest
// with the same key replaces the first.
void PermissionCatalog::add(PermissionManifest manifest) {
  std::string key = manifest.key;
  manifests_.insert_or_assign(std::move(key), std::move(manifest));
}

const PermissionManifest* PermissionCatalog::manifest(std::string_view key) const {
  const auto it = manifests_.find(key);
  return it == manifests_.end() ? nullptr : &it->second;
}

Result<GrantTable> GrantTable::resolve(const Capability& capability,
                                       const PermissionCatalog& catalog) {
  // The label patterns are the same for every entry of the capability, so they are parsed once
  // here and copied into each.
  GrantEntry shape;
  for (const auto& text : capability.windows) {
    auto pattern = GlobPattern::parse(text);
    if (!pattern) return std::move(pattern).take_error();
    shape.windows.push_back(std::move(*pattern));
  }
  for (const auto& text : capability.webviews) {
    auto pattern = GlobPattern::parse(text);
    if (!pattern) return std::move(pattern).take_error();
    shape.webviews.push_back(std::move(*pattern));
  }
  // With local pages allowed and two remote URLs this list holds three entries. With neither it
  // stays empty: granted commands still appear in the table, but no entry can admit a call.
  std::vector<GrantEntry> entries;
  if (capability.local == LocalPages::Allowed) {
    GrantEntry entry = shape;
    entry.origin = OriginKind::Local;
    entries.push_back(std::move(entry));
  }
  for (const auto& text : capability.remote_urls) {
    auto pattern = UrlPattern::parse(text);
    if (!pattern) return std::move(pattern).take_error();
    GrantEntry entry = shape;
    entry.origin = OriginKind::Remote;
    entry.url = std::move(*pattern);
    entries.push_back(std::move(entry));
  }

  std::vector<Granted> granted;
  for (const auto& identifier : capability.permissions) {
    auto expanded = expand(catalog, identifier, 0, granted);
    if (!expanded) return std::move(expanded).take_error();
  }

  GrantTable table;
  for (const auto& [key, permission] : granted) {
    for (const auto& command : permission->commands) {
      // Appending keeps the entries already filed when another permission grants the same command.
      auto& list = table.commands_[command_identifier(key, command)];
      list.insert(list.end(), entries.begin(), entries.end());
    }
    if (!permission->scope.empty()) {
      // try_emplace leaves an existing scope alone, so the entries of several permissions of one
      // plug-in add up.
      Json& scope = table.scopes_.try_emplace(plugin_of(key), empty_scope()).first->second;
      for (const auto& entry : permission->scope) scope["allow"].push_back(entry);
    }
  }
  return table;
}

const std::vector<GrantEntry>* GrantTable::find(std::string_view id) const {
  const auto it = commands_.find(id);
  return it == commands_.end() ? nullptr : &it->second;
}

CallerTable GrantTable::callers(std::string local_origin,
                                std::span<const std::string> channel_commands) const {
  CallerTable table(std::move(local_origin));
  // Window and web-view patterns are ignored here, which makes the result broader than
  // check_access.
  const auto add = [&table](const std::string& command, const std::vector<GrantEntry>& entries) {
    for (const GrantEntry& entry : entries) {
      if (entry.origin == OriginKind::Local) {
        table.admit_local(command);
      } else if (entry.url) {
        table.admit_remote(command, *entry.url);
      }
    }
  };
  for (const auto& [command, entries] : commands_) add(command, entries);
  // A channel command that is not granted contributes no callers to the fetch command.
  for (const std::string& command : channel_commands) {
    if (const auto* entries = find(command)) add(std::string(kChannelFetchCommand), *entries);
  }
  return table;
}

const Json& GrantTable::scope(std::string_view plugin) const {
  // The function returns a reference, so the fallback must outlive the call.
  static const Json kNone = empty_scope();
  const auto it = scopes_.find(plugin);
  return it == scopes_.end() ? kNone : it->second;
}

Error access_refusal(std::string_view command_id) {
  return fail("Command " + std::string(command_id) + " not allowed by ACL");
}

Result<std::vector<const GrantEntry*>> check_access(const GrantTable& table,
                                                    std::string_view command_id,
                                                    std::string_view window_label,
                                                    std::string_view webview_label,
                                                    const PageOrigin& origin) {
  std::vector<const GrantEntry*> matched;

  const auto* entries = table.find(command_id);
  if (entries) {
    // Parsed once per call; a remote page whose URL does not parse (an
    // opaque "null" origin, say) matches no remote entry.
    const auto page = origin.kind == OriginKind::Remote ? url::parse(origin.url) : std::nullopt;
    for (const auto& entry : *entries) {
      // The kinds must agree: a local entry admits only a local page, and a remote entry needs
      // both a parsed page URL and a matching pattern.
      const bool origin_ok = entry.origin == OriginKind::Local
                                 ? origin.kind == OriginKind::Local
                                 : page && entry.url && entry.url->matches(*page);
      if (!origin_ok) continue;
      // One match in either list is enough, and an entry with both lists empty matches nothing.
      if (any_matches(entry.windows, window_label) || any_matches(entry.webviews, webview_label)) {
        matched.push_back(&entry);
      }
    }
  }
  // An unknown command and one granted only to other pages get the same refusal.
  if (matched.empty()) return access_refusal(command_id);
  return matched;
}

Result<void> check_opener_url(const GrantTable& table, std::string_view url) {
  const Json& scope = table.scope("opener");
  const auto listed = [&](const char* kind) {
    // The contains test must come first, because operator[] on a const Json may not be given a
    // missing key.
    if (!scope.contains(kind) || !scope[kind].is_array()) return false;
    for (const auto& entry : scope[kind]) {
      if (entry.is_object() && entry.contains("url") && entry["url"].is_string() &&
          glob_matches(entry["url"].get<std::string>(), url)) {
        return true;
      }
    }
    return false;
  };
  // Deny is tested first and wins over any allow entry. With no matching allow entry the URL is
  // refused, so an empty scope opens nothing.
  if (listed("deny") || !listed("allow")) {
    return fail("Not allowed to open url " + std::string(url));
  }
  return {};
}

}  // namespace tavro::fw
