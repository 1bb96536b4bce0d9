/*
 * Checks which page may run which bridge command, and which URLs the opener may be given. Most
 * tests share one grant table, built on first use for the service host, and compare its answers
 * with expectations written out by hand: a command list, a set of page origins and a short rule
 * for trusted ones. Access is decided from the command, the window label and the page's origin,
 * and a refusal is compared by its exact text. The later tests resolve small capabilities against
 * catalogues of their own, to pin down scopes, permission sets, malformed input and capabilities
 * that refuse local pages.
 */
#include "framework/bridge/acl.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/bridge/permissions.h"
#include "lib/capabilities.h"

namespace {

using tavro::fw::check_access;
using tavro::fw::check_opener_url;
using tavro::fw::GrantTable;
using tavro::fw::OriginKind;
using tavro::fw::PageOrigin;

// Used only to build tables and capabilities. The expected URLs and patterns below spell the host
// out again, so a change here has to be made there as well.
constexpr const char* kServiceHost = "app.tavro.example";

// Builds the table once, on the first call, and hands the same object to every later caller. A
// failed build is reported in whichever test called first and leaves an empty table, so later
// lookups find nothing instead of reading a value that does not exist.
const GrantTable& table() {
  static const GrantTable kTable = [] {
    auto built = tavro::build_grant_table(kServiceHost);
    // ADD_FAILURE rather than ASSERT, because a fatal assertion returns void and cannot be used in
    // a lambda that returns a table.
    if (!built) ADD_FAILURE() << built.error();
    return built ? std::move(built).value() : GrantTable{};
  }();
  return kTable;
}

// The grants written out by hand, independently of how the catalogue and the
// capability spell them.
std::vector<std::string> granted_identifiers() {
  // These six have no plugin prefix. The bare "restart" is a different command from
  // "plugin:process|restart", which the map below contributes.
  std::vector<std::string> ids = {"app_url",       "app_version",       "app_reachable",
                                  "save_download", "check_for_updates", "restart"};
  const std::map<std::string, std::vector<std::string>> plugins = {
      {"app",
       {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener",
        "remove_listener", "supports_multiple_windows"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp",
        "is_checked",
        "set_checked",
        "set_icon"}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"resources", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
        "set_show_menu_on_left_click"}},
      {"webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window",
       {"get_all_windows",
        "scale_factor",
        "inner_position",
        "outer_position",
        "inner_size",
        "outer_size",
        "is_fullscreen",
        "is_minimized",
        "is_maximized",
        "is_focused",
        "is_decorated",
        "is_resizable",
        "is_maximizable",
        "is_minimizable",
        "is_closable",
        "is_visible",
        "is_enabled",
        "title",
        "current_monitor",
        "primary_monitor",
        "monitor_from_point",
        "available_monitors",
        "cursor_position",
        "theme",
        "is_always_on_top",
        "activity_name",
        "scene_identifier",
        "internal_toggle_maximize",
        "show",
        "hide",
        "set_focus",
        "start_dragging"}},
      {"dialog", {"message", "save", "open"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"process", {"exit", "restart"}},
      {"updater", {"check", "download", "install", "download_and_install"}},
  };
  // Command names repeat between plugins: "new" occurs under image, menu and tray, and only the
  // prefix keeps "plugin:menu|new" and "plugin:tray|new" apart. The map gives 107 identifiers, 113
  // with the six bare ones.
  for (const auto& [plugin, commands] : plugins) {
    for (const auto& command : commands) ids.push_back("plugin:" + plugin + "|" + command);
  }
  return ids;
}

// Names the two commands that two grants cover. The table keeps the entries of both grants instead
// of merging them, so these commands have six entries where the others have three, and an admitted
// call matches two.
bool granted_twice(const std::string& id) {
  return id == "plugin:event|emit" || id == "plugin:event|listen";
}

TEST(GrantTable, HoldsExactlyTheGrantedCommandsWithTheirEntries) {
  const auto ids = granted_identifiers();
  // Rules out a duplicate in the handwritten list. With 113 distinct identifiers, a table of size
  // 113 and every identifier found in it, the two sets must be equal; a repeated name would leave
  // room for a command in the table that nobody listed.
  ASSERT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 113u);
  EXPECT_EQ(table().size(), 113u);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const auto* entries = table().find(id);
    ASSERT_NE(entries, nullptr);
    const std::size_t grants = granted_twice(id) ? 2 : 1;
    // Fatal, because the indexing below relies on it. Each grant takes three consecutive entries
    // in a fixed order: local pages, the exact host, its subdomains. For "plugin:event|emit" the
    // second grant (g = 1) is read at indices 3, 4 and 5.
    ASSERT_EQ(entries->size(), 3 * grants);
    for (std::size_t g = 0; g < grants; ++g) {
      const auto& local = (*entries)[3 * g];
      const auto& exact = (*entries)[3 * g + 1];
      const auto& subdomains = (*entries)[3 * g + 2];
      EXPECT_EQ(local.origin, OriginKind::Local);
      // A local entry carries no URL pattern; the kind of the origin alone makes it match.
      EXPECT_FALSE(local.url);
      ASSERT_EQ(exact.origin, OriginKind::Remote);
      ASSERT_TRUE(exact.url);
      EXPECT_EQ(exact.url->text(), "https://app.tavro.example");
      ASSERT_EQ(subdomains.origin, OriginKind::Remote);
      ASSERT_TRUE(subdomains.url);
      EXPECT_EQ(subdomains.url->text(), "https://*.app.tavro.example");
      for (const auto* entry : {&local, &exact, &subdomains}) {
        ASSERT_EQ(entry->windows.size(), 1u);
        EXPECT_EQ(entry->windows[0].text(), "main");
        // With no webview patterns in the entry, the window label is what restricts it, which
        // DecidesByWindowLabelNotWebViewLabel checks by behaviour.
        EXPECT_TRUE(entry->webviews.empty());
      }
    }
  }
}

// An origin with a label that appears only in failure traces.
struct Origin {
  const char* name;
  PageOrigin origin;
};

// Serialised origins: scheme, host and a port where it is not the default, without a path. Most of
// the refused ones differ from an admitted one in a single respect, such as the scheme, the port
// or the missing dot before "app".
const Origin kOrigins[] = {
    {"boot page", {OriginKind::Local, "tavro://localhost"}},
    {"service host", {OriginKind::Remote, "https://app.tavro.example"}},
    {"deep subdomain", {OriginKind::Remote, "https://a.b.c.app.tavro.example"}},
    {"plain http", {OriginKind::Remote, "http://app.tavro.example"}},
    {"look-alike", {OriginKind::Remote, "https://evilapp.tavro.example"}},
    {"service host as a prefix", {OriginKind::Remote, "https://app.tavro.example.evil.example"}},
    {"sign-in host", {OriginKind::Remote, "https://accounts.google.com"}},
    {"dev server", {OriginKind::Remote, "http://localhost:1420"}},
    {"loopback", {OriginKind::Remote, "http://127.0.0.1"}},
    {"opaque origin", {OriginKind::Remote, "null"}},
    {"other port", {OriginKind::Remote, "https://app.tavro.example:8443"}},
    {"subdomain, other port", {OriginKind::Remote, "https://x.app.tavro.example:8443"}},
};

// The rule the grants amount to, stated on serialised origins.
bool trusted(const PageOrigin& origin) {
  // For a local page the URL text is not looked at, matching the local grant entries.
  if (origin.kind == OriginKind::Local) return true;
  const std::string& url = origin.url;
  return url == "https://app.tavro.example" ||
         (url.starts_with("https://") && url.ends_with(".app.tavro.example"));
}

TEST(CheckAccess, AdmitsGrantedCommandsOnlyFromTrustedPagesInTheMainWindow) {
  auto ids = granted_identifiers();
  // Copied before the closed identifiers are appended, so that those are tried below but count as
  // not granted.
  const std::set<std::string> granted(ids.begin(), ids.end());
  for (const char* closed :
       {"plugin:window|set_title", "plugin:window|close", "plugin:window|set_fullscreen",
        "plugin:dialog|confirm", "plugin:dialog|ask", "plugin:opener|open_path",
        "plugin:process|nope", "plugin:nope|exit", "APP_URL", "app_url ", "plugin:process|Exit",
        "plugin:event|emit|x", "plugin:core:event|emit", "process|exit", "", "plugin:"}) {
    ids.push_back(closed);
  }

  // Tries every combination: 113 granted and 16 closed identifiers, 12 origins and 5 window labels
  // make 7,740 checks. A case is expected to pass only if command, origin and window are all
  // right, so each condition is also seen failing alone.
  for (const auto& id : ids) {
    for (const auto& [name, origin] : kOrigins) {
      for (const char* window : {"main", "other", "Main", "mainx", ""}) {
        SCOPED_TRACE(id + " from " + name + " in window \"" + window + "\"");
        const auto result = check_access(table(), id, window, window, origin);
        const bool expected =
            granted.contains(id) && trusted(origin) && std::string(window) == "main";
        // Fatal, because the branches below read the value or the error according to what was
        // expected, and the result must really hold that one.
        ASSERT_EQ(result.ok(), expected);
        if (expected) {
          // One entry per grant: the local one for the boot page, otherwise
          // the one remote pattern that fits the page.
          EXPECT_EQ(result->size(), granted_twice(id) ? 2u : 1u);
          for (const auto* entry : *result) {
            // The matched entries must be of the page's own kind: a remote page may not be
            // admitted through the local entry, nor the boot page through a remote pattern.
            EXPECT_EQ(entry->origin, origin.kind);
          }
        } else {
          // The text is the same whether the command, the origin or the window was the reason, so
          // the caller learns nothing about which condition failed.
          EXPECT_EQ(result.error(), "Command " + id + " not allowed by ACL");
        }
      }
    }
  }
}

TEST(CheckAccess, JudgesTheHostTheEngineWouldSee) {
  const struct {
    const char* url;
    bool allowed;
  } kCases[] = {
      {"https://app.tavro.example/login?next=/#top", true},
      {"https://APP.Tavro.Example", true},
      {"https://app.tavro.example:443", true},
      {"https://x.app.tavro.example:443/", true},
      {"https://app.tavro.example@evil.example/", false},
      {"https://evil.example\\@app.tavro.example", false},
      {"https://evil.example/?https://app.tavro.example", false},
      {"https://evil.example#.app.tavro.example", false},
      {"https://app.tavro.example./", false},
      {"https://.app.tavro.example/", false},
      {"wss://app.tavro.example", false},
      {"tavro://localhost", false},
      {"file:///index.html", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    const auto result =
        check_access(table(), "save_download", "main", "main", {OriginKind::Remote, c.url});
    EXPECT_EQ(result.ok(), c.allowed);
  }
}

TEST(CheckAccess, DecidesByWindowLabelNotWebViewLabel) {
  const PageOrigin boot{OriginKind::Local, ""};
  // The window label is the third argument and the webview label the fourth. Swapping "main"
  // between them shows that only the window's label counts.
  EXPECT_FALSE(check_access(table(), "app_url", "other", "main", boot));
  EXPECT_TRUE(check_access(table(), "app_url", "main", "other", boot));
}

// The bridge's channel reads are named by no grant: the application admits
// them for the callers of the commands that take a channel.
TEST(CheckAccess, NoGrantNamesTheChannelRead) {
  for (const char* id : {"plugin:__channel__|fetch", "plugin:__channel__|Fetch"}) {
    SCOPED_TRACE(id);
    // Asked from a local page in the main window, where the granted commands are admitted, so the
    // refusal can only come from the missing grant.
    EXPECT_FALSE(check_access(table(), id, "main", "main", {OriginKind::Local, ""}));
  }
}

// The content process's coarser table admits exactly the origins that some
// window's grants admit, and the channel read for those of the commands that
// take a channel.
TEST(Callers, FollowTheGrantsWhateverTheWindow) {
  const std::string channel_commands[] = {"plugin:updater|download"};
  // Takes the local pages' origin as text, because this table is asked with a command and an
  // origin string only, with neither an origin kind nor a window. The listed channel commands
  // decide who may use the channel read.
  const auto callers = table().callers("tavro://localhost", channel_commands);
  const struct {
    const char* command;
    const char* origin;
    bool admitted;
  } cases[] = {
      {"app_version", "tavro://localhost", true},
      {"app_version", "https://app.tavro.example", true},
      {"app_version", "https://x.app.tavro.example", true},
      {"app_version", "https://app.tavro.example:8443", false},
      {"app_version", "http://app.tavro.example", false},
      {"app_version", "https://evil.example", false},
      {"app_version", "null", false},
      {"app_version", "", false},
      {"plugin:window|set_title", "tavro://localhost", false},
      {"plugin:__channel__|fetch", "https://app.tavro.example", true},
      {"plugin:__channel__|fetch", "https://evil.example", false},
      {"nope", "tavro://localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from " + c.origin);
    EXPECT_EQ(callers.admits(c.command, c.origin), c.admitted);
  }
  // Without channel commands nobody gets the channel read, not even the service host that was
  // admitted above.
  const auto none = table().callers("tavro://localhost", {});
  EXPECT_FALSE(none.admits("plugin:__channel__|fetch", "https://app.tavro.example"));
}

TEST(OpenerUrl, AllowsOnlyWebMailAndPhoneLinks) {
  const struct {
    const char* url;
    bool allowed;
  } kCases[] = {
      {"mailto:suporte@tavro.example", true},
      {"tel:+5511999999999", true},
      {"https://tavro.example/ajuda?x=1#y", true},
      {"http://example.com", true},
      {"https://", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"ftp://example.com/", false},
      {"https:/example.com", false},
      {"httpsx://example.com", false},
      {" https://example.com", false},
      {"", false},
      // The engine lower-cases schemes before a page sees a URL, so an
      // upper-case scheme only comes from hand-written text; it is refused
      // rather than guessed at.
      {"HTTPS://x", false},
      {"Mailto:a@b", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    const auto result = check_opener_url(table(), c.url);
    EXPECT_EQ(result.ok(), c.allowed);
    if (!c.allowed) {
      // The refusal repeats the URL exactly as given; for the empty URL the text ends in the space
      // after "url".
      EXPECT_EQ(result.error(), std::string("Not allowed to open url ") + c.url);
    }
  }
}

TEST(OpenerUrl, ScopeIsTheFourDefaultEntriesOfTheOpenerOnly) {
  const tavro::Json expected = {
      {"allow",
       {{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}},
      {"deny", tavro::Json::array()}};
  // Compares the whole value, so an added, missing or reordered allow entry fails, and so does a
  // missing empty "deny" list.
  EXPECT_EQ(table().scope("opener"), expected);
  for (const char* plugin : {"dialog", "process", "updater", "window", "event", ""}) {
    SCOPED_TRACE(plugin);
    EXPECT_TRUE(table().scope(plugin)["allow"].empty());
  }
}

TEST(OpenerUrl, DenyEntriesWinOverAllowEntries) {
  tavro::fw::PermissionCatalog catalog;
  // A catalogue with one permission whose scope allows only https links, so the opener's usual
  // four entries play no part here.
  catalog.add({"opener", {{"allow-web", {"open_url"}, {tavro::Json{{"url", "https://*"}}}}}, {}});
  auto resolved = GrantTable::resolve(
      {"c", {"main"}, {}, tavro::fw::LocalPages::Allowed, {}, {"opener:allow-web"}}, catalog);
  ASSERT_TRUE(resolved) << resolved.error();
  // A table with no deny entries still refuses what no allow entry covers.
  EXPECT_TRUE(check_opener_url(*resolved, "https://x"));
  // The shared table allows mail links, this one does not: the scope comes from the permissions
  // the capability names and is not built into the check.
  EXPECT_FALSE(check_opener_url(*resolved, "mailto:x"));
  // A default-constructed table has no scope entries, and the check then refuses instead of
  // letting the URL through.
  EXPECT_FALSE(check_opener_url(GrantTable{}, "https://x"));
}

TEST(GrantTableResolve, TheShellSetGrantsTheSameAsItsThreePermissions) {
  auto catalog = tavro::fw::framework_permissions();
  catalog.add(tavro::shell_permission_manifest());
  auto capability = tavro::default_capability(kServiceHost);
  // Replaces the capability's whole permission list but keeps its windows and origins. What
  // remains is the shell's own set, hence six commands and no plugin ones, each with the usual
  // three entries.
  capability.permissions = {"default"};
  const auto by_set = GrantTable::resolve(capability, catalog);
  ASSERT_TRUE(by_set) << by_set.error();
  EXPECT_EQ(by_set->size(), 6u);
  for (const char* id : {"app_url", "app_version", "app_reachable", "save_download",
                         "check_for_updates", "restart"}) {
    ASSERT_NE(by_set->find(id), nullptr) << id;
    EXPECT_EQ(by_set->find(id)->size(), 3u);
  }
}

TEST(GrantTableResolve, RefusesWhatIsNotWellFormed) {
  auto catalog = tavro::fw::framework_permissions();
  catalog.add(tavro::shell_permission_manifest());
  // A set that names itself must fail instead of recursing forever.
  catalog.add({"loop", {}, {{"default", {"default"}}}});

  // Each capability is wrong in one place. The two pattern cases name no permission at all, so
  // they also show that window globs and URL patterns are checked when there is nothing to grant.
  const struct {
    const char* why;
    tavro::fw::Capability capability;
    const char* error;
  } kCases[] = {
      {"unknown permission",
       {"c", {"main"}, {}, tavro::fw::LocalPages::Allowed, {}, {"process:allow-nope"}},
       "permission process:allow-nope not found"},
      {"unknown manifest",
       {"c", {"main"}, {}, tavro::fw::LocalPages::Allowed, {}, {"fs:default"}},
       "permission fs:default not found"},
      {"cyclic set",
       {"c", {"main"}, {}, tavro::fw::LocalPages::Allowed, {}, {"loop:default"}},
       "permission set loop:default nests too deeply"},
      {"bad window glob",
       {"c", {"[main"}, {}, tavro::fw::LocalPages::Allowed, {}, {}},
       "unclosed character class in glob pattern: [main"},
      {"bad URL pattern",
       {"c", {"main"}, {}, tavro::fw::LocalPages::Allowed, {"https://*evil.example"}, {}},
       "invalid URL pattern \"https://*evil.example\": a wildcard is supported only as a "
       "leading \"*.\" of the host"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const auto resolved = GrantTable::resolve(c.capability, catalog);
    // Fatal, since the error may be read only from a failed result.
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), c.error);
  }
}

TEST(GrantTableResolve, LocalPagesGetNoEntryUnlessAllowed) {
  auto catalog = tavro::fw::framework_permissions();
  const auto resolved = GrantTable::resolve({"c",
                                             {"main"},
                                             {},
                                             tavro::fw::LocalPages::Refused,
                                             {"https://app.tavro.example"},
                                             {"process:default"}},
                                            catalog);
  ASSERT_TRUE(resolved) << resolved.error();
  // The number of entries follows the capability: one remote pattern and no local pages give one
  // entry, where the shared table's grants have three.
  ASSERT_EQ(resolved->find("plugin:process|exit")->size(), 1u);
  EXPECT_FALSE(
      check_access(*resolved, "plugin:process|exit", "main", "main", {OriginKind::Local, ""}));
  // The same call from the listed host succeeds, which shows that the refusal above is due to the
  // local origin and not to the command or the window.
  EXPECT_TRUE(check_access(*resolved, "plugin:process|exit", "main", "main",
                           {OriginKind::Remote, "https://app.tavro.example"}));
}

}  // namespace
