/*
 * Shows a Windows file dialog for opening files, picking folders or saving, and returns the chosen
 * paths as UTF-8 text. run_file_chooser creates the dialog, sets its options, labels, filters and
 * starting place, then blocks in Show until the user answers. A cancelled dialog is a success with
 * no paths; other failures become an error text. use_file_dialogs can replace the way the dialog
 * object is made, and the rest of the path stays the same.
 */
#include "framework/webview2/file_chooser.h"

#include <cwctype>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "framework/webview2/com.h"
#include "platform/windows/text.h"

namespace tavro::fw::webview2 {

namespace {

// An empty maker means the system's own dialog. The local static exists from the first call on,
// whichever function makes it.
FileDialogMaker& maker() {
  static FileDialogMaker make;
  return make;
}

HRESULT system_dialog(bool save, IFileDialog** dialog) {
  return CoCreateInstance(save ? CLSID_FileSaveDialog : CLSID_FileOpenDialog, nullptr,
                          CLSCTX_INPROC_SERVER, __uuidof(IFileDialog),
                          reinterpret_cast<void**>(dialog));
}

// An HRESULT that wraps a Win32 error is reduced to that error's own code, so 0x80070005 is looked
// up as 5. Others, such as E_UNEXPECTED, are looked up whole.
std::string failure(HRESULT status) {
  const unsigned long code = HRESULT_FACILITY(status) == FACILITY_WIN32
                                 ? static_cast<unsigned long>(HRESULT_CODE(status))
                                 : static_cast<unsigned long>(status);
  return "the file dialog could not be shown: " + platform::windows::os_error_text(code);
}

// A place on one of this computer's drives ("C:\..."), never a network
// share: the page names the path, and merely looking at "\\host\share"
// would have Windows connect to that host with the user's credentials.
// A relative path would be taken from the shell's working folder, which
// means nothing to the page.
std::optional<std::wstring> local_place(const std::string& text) {
  auto converted = platform::windows::to_wide(text);
  // The three characters of the drive prefix are indexed below, so anything shorter has to be
  // turned away first.
  if (!converted || converted->size() < 3) return std::nullopt;
  std::wstring path = std::move(*converted);
  // Slashes are unified before the test: "C:/docs" passes as "C:\docs", while "//host/share"
  // becomes "\\host\share" and fails on its first character. "C:docs" fails on its third, being
  // relative to the drive's current folder.
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  if (!std::iswalpha(path[0]) || path[1] != L':' || path[2] != L'\\') return std::nullopt;
  return path;
}

bool is_folder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so without the first
  // test a missing path would count as a folder.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A folder that cannot be turned into a shell item is passed over without an error, and the dialog
// opens where it would have anyway.
void set_folder(IFileDialog* dialog, const std::wstring& folder) {
  Ref<IShellItem> item;
  if (SUCCEEDED(SHCreateItemFromParsingName(folder.c_str(), nullptr, __uuidof(IShellItem),
                                            reinterpret_cast<void**>(item.put()))) &&
      item) {
    dialog->SetFolder(item.get());
  }
}

// The folder it opens in and, when saving or when the file is there, the
// name it proposes.
void start_at(IFileDialog* dialog, const FileChooser& spec) {
  // Take "C:\docs\report.txt" where only the folder exists: the dialog opens in "C:\docs", and
  // "report.txt" is proposed when saving but not when opening. If the whole path is a folder, the
  // dialog opens inside it and no name is proposed.
  auto path = local_place(spec.default_path);
  if (!path) return;
  if (is_folder(*path)) return set_folder(dialog, *path);
  const std::filesystem::path place(*path);
  const std::wstring folder = place.parent_path().wstring();
  const std::wstring name = place.filename().wstring();
  if (is_folder(folder)) set_folder(dialog, folder);
  if (!name.empty() && (spec.save || is_file(*path))) dialog->SetFileName(name.c_str());
}

std::wstring title_of(const FileChooser& spec) {
  const char* title = spec.save        ? "Salvar arquivo"
                      : spec.directory ? (spec.multiple ? "Escolher pastas" : "Escolher pasta")
                      : spec.multiple  ? "Abrir arquivos"
                                       : "Abrir arquivo";
  return platform::windows::to_wide(spec.title.empty() ? std::string(title) : spec.title)
      .value_or(std::wstring());
}

// "*.png;*.jpg" for ["png", "jpg"]; "*" is any file. The dialog matches
// without regard to case.
std::wstring pattern_of(const FileFilter& filter) {
  std::wstring pattern;
  for (const std::string& extension : filter.extensions) {
    if (!pattern.empty()) pattern += L';';
    pattern += extension == "*" ? std::wstring(L"*.*")
                                : L"*." + platform::windows::to_wide(extension).value_or(L"");
  }
  return pattern;
}

Result<std::string> path_of(IShellItem* item) {
  LPWSTR raw = nullptr;
  if (!item || FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &raw)) || !raw) {
    return fail("the file dialog gave an item that is not on this computer's disks");
  }
  std::string path = platform::windows::to_utf8(raw);
  CoTaskMemFree(raw);
  return path;
}

Result<ChosenFiles> results_of(IFileDialog* dialog, bool many) {
  std::vector<std::string> paths;
  if (many) {
    // GetResults belongs to IFileOpenDialog, not to IFileDialog. share adds a reference for the
    // temporary Ref to release, so the caller's own reference is untouched.
    auto open = Ref<IFileDialog>::share(dialog).as<IFileOpenDialog>();
    Ref<IShellItemArray> items;
    HRESULT got = open ? open->GetResults(items.put()) : E_NOINTERFACE;
    // A success that yields no object still has to be an error, so E_POINTER stands in for the
    // status.
    if (FAILED(got) || !items) return fail(failure(FAILED(got) ? got : E_POINTER));
    DWORD count = 0;
    items->GetCount(&count);
    for (DWORD i = 0; i < count; ++i) {
      Ref<IShellItem> item;
      if (FAILED(items->GetItemAt(i, item.put()))) return fail(failure(E_UNEXPECTED));
      auto path = path_of(item.get());
      // One item without a file system path fails the whole selection; the paths gathered so far
      // are not returned.
      if (!path) return std::move(path).take_error();
      paths.push_back(std::move(*path));
    }
  } else {
    Ref<IShellItem> item;
    HRESULT got = dialog->GetResult(item.put());
    if (FAILED(got)) return fail(failure(got));
    auto path = path_of(item.get());
    if (!path) return std::move(path).take_error();
    paths.push_back(std::move(*path));
  }
  return ChosenFiles(std::move(paths));
}

}  // namespace

void use_file_dialogs(FileDialogMaker make) {
  maker() = std::move(make);
}

Result<ChosenFiles> run_file_chooser(HWND owner, const FileChooser& spec) {
  Ref<IFileDialog> dialog;
  const HRESULT made =
      maker() ? maker()(spec.save, dialog.put()) : system_dialog(spec.save, dialog.put());
  if (FAILED(made) || !dialog) return fail(failure(FAILED(made) ? made : E_POINTER));

  // Saving yields a single path even when the spec asks for several, so results_of uses GetResult
  // for it.
  const bool many = !spec.save && spec.multiple;
  FILEOPENDIALOGOPTIONS options = 0;
  // The dialog's present options are read first so that the flags below add to its defaults
  // instead of replacing them.
  dialog->GetOptions(&options);
  // Only files of the file system (never a library or a virtual folder the
  // page could not open), and the shell's working folder stays as it is.
  options |= FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR | FOS_PATHMUSTEXIST;
  if (spec.save) {
    options |= FOS_OVERWRITEPROMPT;
  } else {
    options |= FOS_FILEMUSTEXIST;
    if (spec.directory) options |= FOS_PICKFOLDERS;
    if (many) options |= FOS_ALLOWMULTISELECT;
  }
  if (HRESULT set = dialog->SetOptions(options); FAILED(set)) return fail(failure(set));
  dialog->SetTitle(title_of(spec).c_str());
  dialog->SetOkButtonLabel(spec.save ? L"Salvar" : spec.directory ? L"Escolher" : L"Abrir");

  // Folders are chosen whatever their names: filters are for files.
  if (!spec.filters.empty() && !(spec.directory && !spec.save)) {
    std::vector<std::wstring> names, patterns;
    for (const FileFilter& filter : spec.filters) {
      names.push_back(platform::windows::to_wide(filter.name).value_or(L""));
      patterns.push_back(pattern_of(filter));
    }
    std::vector<COMDLG_FILTERSPEC> types;
    // COMDLG_FILTERSPEC only borrows its strings. The pointers are taken after both vectors are
    // full, because a growing vector moves its strings and could leave earlier pointers dangling.
    for (std::size_t i = 0; i < names.size(); ++i) {
      types.push_back({names[i].c_str(), patterns[i].c_str()});
    }
    dialog->SetFileTypes(static_cast<UINT>(types.size()), types.data());
    // File type indexes count from one, so this selects the first filter.
    dialog->SetFileTypeIndex(1);
  }
  start_at(dialog.get(), spec);

  const HRESULT shown = dialog->Show(owner);
  if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return ChosenFiles();
  if (FAILED(shown)) return fail(failure(shown));
  return results_of(dialog.get(), many);
}

}  // namespace tavro::fw::webview2
