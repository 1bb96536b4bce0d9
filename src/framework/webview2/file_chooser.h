#pragma once

// The file chooser of the WebView2 window: the system's Common Item Dialog
// (IFileOpenDialog, IFileSaveDialog) over the window that asked.

#include <functional>

#include "core/result.h"
#include "framework/backend.h"
#include "framework/webview2/sdk.h"
// After the SDK's header, which includes <windows.h> as this build wants it.
// clang-format off
#include <shobjidl.h>
// clang-format on

namespace tavro::fw::webview2 {

// Shows `chooser` owned by `owner` and waits for the user, in the dialog's
// own message loop: never call it inside an engine callback. Nothing when
// the user cancelled.
Result<ChosenFiles> run_file_chooser(HWND owner, const FileChooser& chooser);

// Where the dialogs come from: the system's by default (an empty function
// restores it); a test hands in a stand-in that records what it is told.
using FileDialogMaker = std::function<HRESULT(bool save, IFileDialog** dialog)>;
void use_file_dialogs(FileDialogMaker make);

}  // namespace tavro::fw::webview2
