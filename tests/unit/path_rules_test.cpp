// Path texts by the rules of POSIX and of Windows, and the folders a program
// has, resolved from an environment given in full: nothing here reads the
// disk, so every case runs on every platform.

#include "framework/path_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tavro::fw::paths {
namespace {

constexpr Rules P = Rules::Posix;
constexpr Rules W = Rules::Windows;

struct OneCase {
  Rules rules;
  std::string path;
  std::string normalized;
  std::string dir;
  std::string base;
  std::string ext;
  bool absolute;
};

TEST(PathRules, TakesOnePathApartByEachPlatformsRules) {
  const std::vector<OneCase> cases = {
      {P, "/home/ana/doc.pdf", "/home/ana/doc.pdf", "/home/ana", "doc.pdf", "pdf", true},
      {P, "a//b/./c/", "a/b/c", "a/b/.", "c", "", false},
      {P, "/../etc/./passwd", "/etc/passwd", "/../etc/.", "passwd", "", true},
      {P, "../../x/..", "../..", "../../x", "..", "", false},
      {P, "a/../..", "..", "a/..", "..", "", false},
      {P, "", ".", ".", "", "", false},
      {P, "/", "/", "/", "", "", true},
      {P, "name", "name", ".", "name", "", false},
      {P, ".bashrc", ".bashrc", ".", ".bashrc", "", false},
      {P, "arquivo.tar.gz", "arquivo.tar.gz", ".", "arquivo.tar.gz", "gz", false},
      {P, "trailing.", "trailing.", ".", "trailing.", "", false},
      // A backslash is part of a name on POSIX.
      {P, "a\\b.txt", "a\\b.txt", ".", "a\\b.txt", "txt", false},
      {P, "/relatório/ação.é", "/relatório/ação.é", "/relatório", "ação.é", "é", true},
      {W, "C:\\Users\\ana\\doc.pdf", "C:\\Users\\ana\\doc.pdf", "C:\\Users\\ana", "doc.pdf", "pdf",
       true},
      {W, "C:/Users//ana/./../bia/", "C:\\Users\\bia", "C:\\Users\\ana\\.\\..", "bia", "", true},
      {W, "C:\\..\\x", "C:\\x", "C:\\..", "x", "", true},
      {W, "\\\\server\\share\\dir\\f.txt", "\\\\server\\share\\dir\\f.txt",
       "\\\\server\\share\\dir", "f.txt", "txt", true},
      {W, "//server/share/..", "\\\\server\\share\\", "\\\\server\\share\\", "..", "", true},
      {W, "\\temp\\a", "\\temp\\a", "\\temp", "a", "", false},
      {W, "C:temp\\a", "C:temp\\a", "C:temp", "a", "", false},
      {W, "C:", "C:.", "C:.", "", "", false},
      {W, "a/b\\c", "a\\b\\c", "a\\b", "c", "", false},
      {W, "/", "\\", "\\", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.rules == P ? "posix: " : "windows: ") + c.path);
    EXPECT_EQ(normalize(c.path, c.rules), c.normalized);
    EXPECT_EQ(dirname(c.path, c.rules), c.dir);
    EXPECT_EQ(basename(c.path, "", c.rules), c.base);
    EXPECT_EQ(extname(c.path, c.rules), c.ext);
    EXPECT_EQ(is_absolute(c.path, c.rules), c.absolute);
  }
}

TEST(PathRules, BasenameDropsASuffixOnlyWhenSomethingIsLeft) {
  EXPECT_EQ(basename("/a/foto.png", ".png", P), "foto");
  EXPECT_EQ(basename("/a/foto.png", "png", P), "foto.");
  EXPECT_EQ(basename("/a/.png", ".png", P), ".png");
  EXPECT_EQ(basename("/a/foto.png", ".jpg", P), "foto.png");
  EXPECT_EQ(basename("C:\\a\\foto.PNG", ".PNG", W), "foto");
}

struct ManyCase {
  Rules rules;
  std::vector<std::string> parts;
  std::string joined;
  std::string resolved;  // from the base folder below
};

TEST(PathRules, JoinsAndResolvesSeveralParts) {
  const std::string posix_base = "/home/ana/work";
  const std::string windows_base = "D:\\work";
  const std::vector<ManyCase> cases = {
      {P, {"a", "b", "c.txt"}, "a/b/c.txt", "/home/ana/work/a/b/c.txt"},
      // An absolute part starts afresh when resolving, not when joining.
      {P, {"a", "/etc", "passwd"}, "a/etc/passwd", "/etc/passwd"},
      {P, {"/x", "..", "..", "y"}, "/y", "/y"},
      {P, {"", "a", ""}, "a", "/home/ana/work/a"},
      {P, {}, ".", "/home/ana/work"},
      {P, {"../../../../.."}, "../../../../..", "/"},
      {W, {"a", "b/c"}, "a\\b\\c", "D:\\work\\a\\b\\c"},
      {W, {"a", "C:\\x", "y"}, "a\\C:\\x\\y", "C:\\x\\y"},
      {W, {"\\top", "y"}, "\\top\\y", "D:\\top\\y"},
      {W, {"d:rel"}, "d:rel", "D:\\work\\rel"},
      {W, {"E:rel"}, "E:rel", "E:\\rel"},
      {W, {"\\\\srv\\sh", "x"}, "\\\\srv\\sh\\x", "\\\\srv\\sh\\x"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& part : c.parts) trace += "[" + part + "]";
    SCOPED_TRACE(trace);
    EXPECT_EQ(join(c.parts, c.rules), c.joined);
    EXPECT_EQ(resolve(c.parts, c.rules == P ? posix_base : windows_base, c.rules), c.resolved);
  }
}

TEST(PathRules, FoldersHaveNumbersAndNames) {
  EXPECT_EQ(directory_from_number(14), Directory::AppData);
  EXPECT_EQ(directory_from_number(1), Directory::Audio);
  EXPECT_EQ(directory_from_number(23), Directory::Template);
  EXPECT_EQ(directory_from_number(0), std::nullopt);
  EXPECT_EQ(directory_from_number(24), std::nullopt);
  EXPECT_EQ(directory_from_name("AppLog"), Directory::AppLog);
  EXPECT_EQ(directory_from_name("appdata"), std::nullopt);
  for (int n = 1; n <= 23; ++n) {
    auto directory = directory_from_number(n);
    ASSERT_TRUE(directory);
    EXPECT_EQ(directory_from_name(directory_name(*directory)), directory);
  }
}

Environment environment(Rules rules, std::map<std::string, std::string> variables,
                        std::optional<std::string> user_dirs = std::nullopt) {
  Environment env;
  env.rules = rules;
  env.variable = [variables](std::string_view name) -> std::optional<std::string> {
    auto it = variables.find(std::string(name));
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
  env.user_dirs = std::move(user_dirs);
  env.temporary = rules == P ? "/tmp/" : "C:\\Users\\ana\\AppData\\Local\\Temp\\";
  env.identifier = "example.tavro.app";
  return env;
}

std::string folder(Directory directory, const Environment& env) {
  auto found = resolve_directory(directory, env);
  return found ? *found : "error: " + found.error();
}

TEST(PathRules, LinuxFoldersFollowTheXdgRules) {
  // The user's own folder names, as xdg-user-dirs writes them for pt-BR.
  const std::string user_dirs =
      "# written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Área de trabalho\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
      "  XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\r\n"
      "XDG_PICTURES_DIR=\"/srv/fotos/\"\n"
      "XDG_MUSIC_DIR=\"relative/ignored\"\n"
      "XDG_VIDEOS_DIR=\"$HOME\"\n"
      "XDG_TEMPLATES_DIR=\"$HOME/Modelos \\\"novos\\\"\"\n"
      "XDG_PUBLICSHARE_DIR=$HOME/unquoted\n";
  const auto plain = environment(P, {{"HOME", "/home/ana/"}}, user_dirs);
  const std::vector<std::pair<Directory, std::string>> cases = {
      {Directory::Home, "/home/ana"},
      {Directory::Config, "/home/ana/.config"},
      {Directory::Data, "/home/ana/.local/share"},
      {Directory::LocalData, "/home/ana/.local/share"},
      {Directory::Cache, "/home/ana/.cache"},
      {Directory::AppConfig, "/home/ana/.config/example.tavro.app"},
      {Directory::AppData, "/home/ana/.local/share/example.tavro.app"},
      {Directory::AppLocalData, "/home/ana/.local/share/example.tavro.app"},
      {Directory::AppCache, "/home/ana/.cache/example.tavro.app"},
      {Directory::AppLog, "/home/ana/.local/share/example.tavro.app/logs"},
      {Directory::Font, "/home/ana/.local/share/fonts"},
      {Directory::Executable, "/home/ana/.local/bin"},
      {Directory::Desktop, "/home/ana/Área de trabalho"},
      {Directory::Download, "/home/ana/Downloads"},
      {Directory::Document, "/home/ana/Documentos"},
      {Directory::Picture, "/srv/fotos"},
      {Directory::Audio, "/home/ana/Music"},
      {Directory::Video, "/home/ana"},
      {Directory::Template, "/home/ana/Modelos \"novos\""},
      {Directory::Public, "/home/ana/Public"},
      {Directory::Temp, "/tmp"},
      {Directory::Runtime, "error: the folder Runtime is unknown here: XDG_RUNTIME_DIR is not set"},
      {Directory::Resource,
       "error: the folder Resource is unknown here: the application keeps its resources inside "
       "its executable"},
  };
  for (const auto& [directory, expected] : cases) {
    SCOPED_TRACE(std::string(directory_name(directory)));
    EXPECT_EQ(folder(directory, plain), expected);
  }

  // The XDG variables, when absolute, come first; a relative one is ignored.
  const auto chosen = environment(P,
                                  {{"HOME", "/home/ana"},
                                   {"XDG_CONFIG_HOME", "/cfg"},
                                   {"XDG_DATA_HOME", "relative"},
                                   {"XDG_CACHE_HOME", "/var/cache/ana"},
                                   {"XDG_RUNTIME_DIR", "/run/user/1000"},
                                   {"XDG_DOWNLOAD_DIR", "/mnt/baixados"}},
                                  user_dirs);
  EXPECT_EQ(folder(Directory::AppConfig, chosen), "/cfg/example.tavro.app");
  EXPECT_EQ(folder(Directory::AppData, chosen), "/home/ana/.local/share/example.tavro.app");
  EXPECT_EQ(folder(Directory::AppCache, chosen), "/var/cache/ana/example.tavro.app");
  EXPECT_EQ(folder(Directory::Runtime, chosen), "/run/user/1000");
  EXPECT_EQ(folder(Directory::Download, chosen), "/mnt/baixados");
  EXPECT_EQ(user_dirs_file(chosen), "/cfg/user-dirs.dirs");
  EXPECT_EQ(user_dirs_file(plain), "/home/ana/.config/user-dirs.dirs");

  // No home: only the folders that need none.
  const auto homeless = environment(P, {{"HOME", ""}});
  EXPECT_EQ(folder(Directory::Download, homeless),
            "error: the folder Download is unknown here: the home folder (HOME) is not set");
  EXPECT_EQ(folder(Directory::Temp, homeless), "/tmp");
  EXPECT_EQ(user_dirs_file(homeless), std::nullopt);
}

TEST(PathRules, WindowsFoldersComeFromTheProcessEnvironment) {
  const auto env = environment(W, {{"USERPROFILE", "C:\\Users\\ana"},
                                   {"APPDATA", "C:\\Users\\ana\\AppData\\Roaming"},
                                   {"LOCALAPPDATA", "C:/Users/ana/AppData/Local"},
                                   {"PUBLIC", "C:\\Users\\Public"}});
  const std::vector<std::pair<Directory, std::string>> cases = {
      {Directory::Home, "C:\\Users\\ana"},
      {Directory::AppData, "C:\\Users\\ana\\AppData\\Roaming\\example.tavro.app"},
      {Directory::AppConfig, "C:\\Users\\ana\\AppData\\Roaming\\example.tavro.app"},
      {Directory::AppLocalData, "C:\\Users\\ana\\AppData\\Local\\example.tavro.app"},
      {Directory::AppLog, "C:\\Users\\ana\\AppData\\Local\\example.tavro.app\\logs"},
      {Directory::Download, "C:\\Users\\ana\\Downloads"},
      {Directory::Public, "C:\\Users\\Public"},
      {Directory::Temp, "C:\\Users\\ana\\AppData\\Local\\Temp"},
      {Directory::Runtime, "error: the folder Runtime is unknown here: Windows has no such folder"},
  };
  for (const auto& [directory, expected] : cases) {
    SCOPED_TRACE(std::string(directory_name(directory)));
    EXPECT_EQ(folder(directory, env), expected);
  }
  EXPECT_EQ(folder(Directory::Home, environment(W, {{"USERPROFILE", "relative"}})),
            "error: the folder Home is unknown here: USERPROFILE is not set");
}

}  // namespace
}  // namespace tavro::fw::paths
