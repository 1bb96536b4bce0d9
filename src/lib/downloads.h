#pragma once

// Storing downloads in the user's Downloads folder: the folder, the file
// names, a free target that is never an existing file, and the
// "download-finished" announcement. Files handed over by a page and files the
// web view downloads by itself follow the same rules.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "platform/fs.h"
#include "platform/sealed.h"

namespace tavro {

inline constexpr std::string_view download_finished_event = "download-finished";

// The numbered names " (1)" to " (999)" are tried after the plain one.
inline constexpr int max_name_number = 999;

// The Downloads folder, resolved afresh on every call and never created:
// XDG_DOWNLOAD_DIR when set and not empty (even if it does not exist), else
// "Downloads" in HOME (or USERPROFILE) when that is a directory, else the
// system temporary folder.
std::filesystem::path downloads_folder();

// The file name for a name a page suggests, read as a Windows path: only its
// last ordinary component counts, and "download" stands in when there is none.
std::string name_from_suggestion(std::string_view suggested);

// The file name for a download the web view starts: the name it proposes,
// else the last segment of the URL's path as the URL carries it (escapes
// kept), else "download".
std::string name_for_webview_download(std::string_view proposed_file_name, std::string_view url);

// `name` with " (n)" put before its extension: "report (1).pdf",
// "archive.tar (1).gz", ".profile (1)", "notes (1).".
std::string numbered_name(std::string_view name, int n);

struct CreatedFile {
  std::filesystem::path path;
  platform::File file;
};

// Creates a new file in `folder` under the first free name among `name` and
// its numbered forms. A name taken by anything, even between the check and
// the creation, is passed over, so no existing entry is ever replaced.
Result<CreatedFile> create_free_file(const std::filesystem::path& folder, std::string_view name);

enum class DownloadOutcome { failed, succeeded };

// The payload of "download-finished": "success", then "path" (null when no
// path is known).
Json download_finished_payload(DownloadOutcome outcome,
                               const std::optional<std::filesystem::path>& path);

using Announce = std::function<void(const Json& payload)>;

// Stores `bytes` in the Downloads folder under the name drawn from
// `suggested_name`, announces the file, and only then returns its path as
// text. The name is reserved first; the bytes are written under a hidden name
// in the same folder and take the reserved name (or, should something else
// have taken it meanwhile, the next free one) only once they are complete. A
// failure returns the system's text, announces nothing and leaves nothing
// behind.
Result<std::string> store_file(std::string_view suggested_name, std::string_view bytes,
                               const Announce& announce);
Result<std::string> store_file(std::string_view suggested_name,
                               const platform::SealedBytes& bytes, const Announce& announce);

// A download the web view runs. The engine writes into `file`, in a folder
// of the shell's own that only this user may enter and that holds nothing
// else, so that it never replaces or follows anything of the user's, whatever
// it does with names of its own beside the file. `target` is the free name
// reserved for it in the Downloads folder by an empty file that `placeholder`
// keeps open.
struct WebviewDownload {
  std::filesystem::path folder;
  std::filesystem::path file;
  std::filesystem::path target;
  std::string name;
  platform::File placeholder;
};

// Reserves a free name for `name` in the Downloads folder and makes the
// private folder the engine writes into.
Result<WebviewDownload> begin_webview_download(std::string_view name);

// Moves the finished file under its reserved name into the Downloads folder,
// without replacing anything: should that name have been taken meanwhile by
// another file, the next free numbered name is used. Returns the file's final
// path; the private folder is gone either way.
Result<std::filesystem::path> finish_webview_download(WebviewDownload& download);

// Lets a failed download go: its reserved name and its private folder.
void abandon_webview_download(WebviewDownload& download);

}  // namespace tavro
