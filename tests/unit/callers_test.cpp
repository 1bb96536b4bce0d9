// What the content process is told about the bridge's callers, and how a
// request on the bridge scheme names its command: both sides must read the
// same command from the same URL, and the table must arrive as it was sent.

#include "framework/bridge/callers.h"

#include <gtest/gtest.h>

namespace tavro::fw {
namespace {

// The leading slash is optional and percent escapes are decoded, so %41%62 reads as "Ab". An empty
// name, a decoded NUL byte, or an escape cut short or with a non-hex digit names no command.
TEST(CommandFromPath, DecodesOrNamesNothing) {
  const struct {
    const char* path;
    // nullopt stands for "no command", which keeps it apart from a command with an empty name.
    std::optional<std::string> command;
  } cases[] = {
      {"/app_version", "app_version"},
      {"/plugin%3Aupdater%7Cdownload", "plugin:updater|download"},
      {"/plugin:updater|download", "plugin:updater|download"},
      {"/%41%62", "Ab"},
      {"app_version", "app_version"},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/%00", std::nullopt},
      {"/app%00_version", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%4", std::nullopt},
      {"/%", std::nullopt},
      {"/a%g1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(command_from_path(c.path), c.command);
  }
}

TEST(CallerTable, ArrivesAsItWasSent) {
  CallerTable table("tavro://localhost");
  table.admit_local("app_version");
  table.admit_remote("app_version", UrlPattern::parse("https://app.tavro.example").value());
  table.admit_remote("save_download", UrlPattern::parse("https://*.tavro.example").value());
  // Tabs separate the fields of a line in the text form, so this name cannot be carried over. The
  // copy must still parse, keep its other entries, and admit this command nowhere.
  table.admit_local("bad\tname");
  auto copy = CallerTable::from_text(table.to_text());
  ASSERT_TRUE(copy.ok()) << copy.error();
  // Asked of the copy, not of the original. Admission is per command and per origin: save_download
  // was admitted only for remote pages, so the local origin is refused, and the pattern without a
  // wildcard does not cover a subdomain.
  const struct {
    const char* command;
    const char* origin;
    bool admitted;
  } cases[] = {
      {"app_version", "tavro://localhost", true},
      {"app_version", "https://app.tavro.example", true},
      {"app_version", "https://a.tavro.example", false},
      {"save_download", "https://a.tavro.example", true},
      {"save_download", "tavro://localhost", false},
      {"save_download", "null", false},
      {"bad\tname", "tavro://localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from " + c.origin);
    EXPECT_EQ(copy->admits(c.command, c.origin), c.admitted);
  }
}

TEST(CallerTable, RefusesTextThatIsNoTable) {
  // In turn: a command with nothing after it, an empty command, an unknown word where local or
  // remote belongs, and a remote pattern that has a path.
  for (const char* text : {"tavro://localhost\napp_version", "tavro://localhost\n\tlocal",
                           "tavro://localhost\napp_version\tsomewhere",
                           "tavro://localhost\napp_version\tremote\thttps://a.example/path"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(CallerTable::from_text(text).ok());
  }
  // Empty text still counts as a table, so it is not an error.
  EXPECT_TRUE(CallerTable::from_text("").ok());
}

}  // namespace
}  // namespace tavro::fw
