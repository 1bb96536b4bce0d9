#include "lib/downloads.h"

#include <array>
#include <cstdint>
#include <utility>

#include "platform/random.h"

namespace tavro {

namespace {

constexpr std::string_view fallback_name = "download";

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Drops a Windows path prefix: a network share "\\server\share" (either
// separator) or a drive "C:". What remains is the path below it.
std::string_view without_prefix(std::string_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    const std::string_view rest = path.substr(2);
    const std::size_t server_end = rest.find_first_of("/\\");
    if (server_end == 0 || server_end == std::string_view::npos) return path;
    const std::string_view after_server = rest.substr(server_end + 1);
    const std::size_t share_end = after_server.find_first_of("/\\");
    if (share_end == 0 || after_server.empty()) return path;
    return share_end == std::string_view::npos ? std::string_view()
                                               : after_server.substr(share_end);
  }
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return path.substr(2);
  return path;
}

// A name that, joined to the folder, stays inside it as a file of its own.
// The backslash separates on Windows, so it is refused everywhere; on Windows
// a colon would also name a drive ("D:x") or another stream of a file.
bool is_plain_name(std::string_view name) {
#ifdef _WIN32
  constexpr std::string_view forbidden = "/\\:";
#else
  constexpr std::string_view forbidden = "/\\";
#endif
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(forbidden) == std::string_view::npos;
}

std::string_view url_path(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  constexpr std::string_view separator = "://";
  if (const std::size_t scheme_end = url.find(separator); scheme_end != std::string_view::npos) {
    const std::string_view rest = url.substr(scheme_end + separator.size());
    const std::size_t slash = rest.find('/');
    return slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // URLs without an authority ("data:", "about:") carry their path right
  // after the scheme.
  const std::size_t colon = url.find(':');
  return colon == std::string_view::npos ? url : url.substr(colon + 1);
}

std::string_view after_last_slash(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

std::string_view after_last_separator(std::string_view text) {
  const std::size_t separator = text.find_last_of("/\\");
  return separator == std::string_view::npos ? text : text.substr(separator + 1);
}

}  // namespace

std::filesystem::path downloads_folder() {
  if (auto chosen = platform::environment_variable("XDG_DOWNLOAD_DIR");
      chosen && !chosen->empty()) {
    return platform::path_from_text(*chosen);
  }
  std::optional<std::string> home = platform::environment_variable("HOME");
  if (!home) home = platform::environment_variable("USERPROFILE");
  if (home) {
    std::filesystem::path candidate = platform::path_from_text(*home) / "Downloads";
    if (platform::is_directory(candidate)) return candidate;
  }
  return platform::temporary_folder();
}

std::string name_from_suggestion(std::string_view suggested) {
  std::string_view rest = without_prefix(suggested);
  std::string_view last;
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of("/\\");
    const std::string_view component = rest.substr(0, end);
    if (!component.empty() && component != ".") last = component;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (last.empty() || last == "..") return std::string(fallback_name);
  return std::string(last);
}

std::string name_for_webview_download(std::string_view proposed_file_name, std::string_view url) {
  // The proposal is meant to be a bare name; should it carry a path (with
  // either separator, or a drive in front), only its last part is taken, so
  // the file cannot land outside the folder.
  if (const std::string_view proposed = after_last_separator(without_prefix(proposed_file_name));
      is_plain_name(proposed)) {
    return std::string(proposed);
  }
  if (const std::string_view segment = after_last_slash(url_path(url)); is_plain_name(segment)) {
    return std::string(segment);
  }
  return std::string(fallback_name);
}

std::string numbered_name(std::string_view name, int n) {
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  std::string numbered(stem);
  numbered += " (" + std::to_string(n) + ")";
  if (has_extension) numbered += name.substr(dot);
  return numbered;
}

Result<CreatedFile> create_free_file(const std::filesystem::path& folder, std::string_view name) {
  if (!is_plain_name(name)) return fail("nome de arquivo inválido: " + std::string(name));
  // Candidates are taken in order and never revisited: one that something
  // occupies between the check and the creation is passed over like one that
  // was taken from the start, and the search ends after the last number.
  for (int n = 0; n <= max_name_number; ++n) {
    std::filesystem::path candidate =
        folder / platform::path_from_text(n == 0 ? std::string(name) : numbered_name(name, n));
    if (platform::exists(candidate)) continue;
    platform::NewFile created = platform::create_new_file(candidate);
    switch (created.outcome) {
      case platform::CreateOutcome::created:
        return CreatedFile{std::move(candidate), std::move(created.file)};
      case platform::CreateOutcome::already_exists:
        continue;
      case platform::CreateOutcome::failed:
        return fail(std::move(created.error));
    }
  }
  return fail("não há nome livre para " + std::string(name) + " em " +
              platform::path_to_text(folder));
}

Json download_finished_payload(DownloadOutcome outcome,
                               const std::optional<std::filesystem::path>& path) {
  Json payload = Json::object();
  payload["success"] = outcome == DownloadOutcome::succeeded;
  payload["path"] = path ? Json(platform::path_to_text(*path)) : Json(nullptr);
  return payload;
}

namespace {

// A new hidden file of the shell's own in `folder`, under a random name no
// download takes, that a save is written into before it gets its own name.
Result<CreatedFile> create_staging_file(const std::filesystem::path& folder) {
  constexpr std::string_view digits = "0123456789abcdef";
  constexpr int attempts = 16;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::array<std::uint8_t, 8> random{};
    if (auto filled = platform::fill_random(random); !filled) return std::move(filled).take_error();
    std::string name = ".tavro-";
    for (const std::uint8_t byte : random) {
      name += digits[byte >> 4];
      name += digits[byte & 0x0F];
    }
    name += ".part";
    std::filesystem::path path = folder / platform::path_from_text(name);
    platform::NewFile created = platform::create_new_file(path);
    switch (created.outcome) {
      case platform::CreateOutcome::created:
        return CreatedFile{std::move(path), std::move(created.file)};
      case platform::CreateOutcome::already_exists:
        continue;
      case platform::CreateOutcome::failed:
        return fail(std::move(created.error));
    }
  }
  return fail("não há nome livre para um arquivo temporário em " + platform::path_to_text(folder));
}

// Moves the complete file `from` to `first`, or, should anything hold that
// name, to the next free numbered form of `name` beside it; never replaces
// anything, even what appears meanwhile. Returns the file's final path.
Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& from,
                                                const std::filesystem::path& first,
                                                std::string_view name) {
  platform::Moved moved = platform::move_to_new_path(from, first);
  std::filesystem::path final_path = first;
  if (moved.outcome == platform::MoveOutcome::already_exists) {
    const std::filesystem::path folder = first.parent_path();
    for (int n = 1; n <= max_name_number; ++n) {
      final_path = folder / platform::path_from_text(numbered_name(name, n));
      if (platform::exists(final_path)) continue;
      moved = platform::move_to_new_path(from, final_path);
      if (moved.outcome != platform::MoveOutcome::already_exists) break;
    }
    if (moved.outcome == platform::MoveOutcome::already_exists) {
      return fail("não há nome livre para " + std::string(name) + " em " +
                  platform::path_to_text(folder));
    }
  }
  if (moved.outcome != platform::MoveOutcome::moved) return fail(std::move(moved.error));
  return final_path;
}

// Gives the complete file `from` the name that `placeholder`, an empty file
// of the shell's own, holds at `target`: the placeholder goes only while it is
// still that empty file, and the move then fills its name, or passes over it
// to the next free one when anything else has taken it in between.
Result<std::filesystem::path> move_into_reserved(const std::filesystem::path& from,
                                                 const std::filesystem::path& target,
                                                 platform::File& placeholder,
                                                 std::string_view name) {
  platform::remove_if_still(target, placeholder);
  (void)placeholder.close();
  return move_to_free_name(from, target, name);
}

// Lets a reserved name go again.
void release_reserved(const std::filesystem::path& target, platform::File& placeholder) {
  platform::remove_if_still(target, placeholder);
  (void)placeholder.close();
}

// The name is reserved first, as for the web view's downloads, so a name
// that cannot be had fails as it always did. The bytes go into a hidden file
// beside it, which takes the name only once every byte is written: a save
// that fails part way (a full disk) leaves nothing that looks like the
// download, and nothing else either.
Result<std::string> store_with(std::string_view suggested_name,
                               const std::function<Result<void>(platform::File&)>& write,
                               const Announce& announce) {
  const std::filesystem::path folder = downloads_folder();
  const std::string name = name_from_suggestion(suggested_name);
  Result<CreatedFile> reserved = create_free_file(folder, name);
  if (!reserved) return std::move(reserved).take_error();
  Result<CreatedFile> staged = create_staging_file(folder);
  if (!staged) {
    release_reserved(reserved->path, reserved->file);
    return std::move(staged).take_error();
  }

  Result<void> written = write(staged->file);
  if (written) written = staged->file.close();
  Result<std::filesystem::path> placed =
      written ? move_into_reserved(staged->path, reserved->path, reserved->file, name)
              : Result<std::filesystem::path>(fail(written.error()));
  if (!placed) {
    (void)staged->file.close();
    std::error_code ignored;
    std::filesystem::remove(staged->path, ignored);
    release_reserved(reserved->path, reserved->file);
    return std::move(placed).take_error();
  }

  std::string path_text = platform::path_to_text(*placed);
  // The file is stored whatever becomes of the announcement.
  try {
    announce(download_finished_payload(DownloadOutcome::succeeded, *placed));
  } catch (...) {
  }
  return path_text;
}

}  // namespace

Result<std::string> store_file(std::string_view suggested_name, std::string_view bytes,
                               const Announce& announce) {
  return store_with(
      suggested_name, [bytes](platform::File& file) { return file.write_all(bytes); }, announce);
}

Result<std::string> store_file(std::string_view suggested_name, const platform::SealedBytes& bytes,
                               const Announce& announce) {
  return store_with(
      suggested_name, [&bytes](platform::File& file) { return bytes.copy_to(file); }, announce);
}

Result<WebviewDownload> begin_webview_download(std::string_view name) {
  Result<CreatedFile> reserved = create_free_file(downloads_folder(), name);
  if (!reserved) return std::move(reserved).take_error();
  auto folder = platform::create_private_folder(platform::temporary_folder(), "tavro-download-");
  if (!folder) {
    release_reserved(reserved->path, reserved->file);
    return std::move(folder).take_error();
  }
  WebviewDownload download;
  download.file = *folder / std::string(name);
  download.folder = std::move(*folder);
  download.target = std::move(reserved->path);
  download.name = std::string(name);
  download.placeholder = std::move(reserved->file);
  return download;
}

namespace {

// Everything in the private folder is the shell's own: what the engine left
// there of a failed download and its partial files.
void remove_private_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace

Result<std::filesystem::path> finish_webview_download(WebviewDownload& download) {
  Result<std::filesystem::path> placed =
      move_into_reserved(download.file, download.target, download.placeholder, download.name);
  remove_private_folder(download.folder);
  return placed;
}

void abandon_webview_download(WebviewDownload& download) {
  release_reserved(download.target, download.placeholder);
  remove_private_folder(download.folder);
}

}  // namespace tavro
