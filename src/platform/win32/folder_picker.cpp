/*
 * Shows the system's folder dialog and returns the chosen path, or nothing when the player cancels
 * or a step fails. Each COM object is released at the level that obtained it.
 */
#include "platform/folder_picker.h"

#include <windows.h>
#include <shobjidl.h>

namespace kest::platform {

std::optional<std::filesystem::path> pick_folder() {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // Initialisation fails on a thread already set up in another mode; the dialog is still tried,
  // but that setup is not ours to undo.
  const bool uninit = SUCCEEDED(init);  // S_FALSE (already initialised) is balanced too
  std::optional<std::filesystem::path> picked;
  IFileOpenDialog* dialog = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                 reinterpret_cast<void**>(&dialog)))) {
    DWORD options = 0;
    if (SUCCEEDED(dialog->GetOptions(&options)))
      dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    // Modal to the launcher's window; cancelling returns an error result.
    if (SUCCEEDED(dialog->Show(GetActiveWindow()))) {
      IShellItem* item = nullptr;
      if (SUCCEEDED(dialog->GetResult(&item))) {
        PWSTR path = nullptr;
        if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path != nullptr) {
          picked = std::filesystem::path(path);
          CoTaskMemFree(path);
        }
        item->Release();
      }
    }
    dialog->Release();
  }
  // Comes after the dialog's release, as COM objects must be gone before their apartment closes.
  if (uninit) CoUninitialize();
  return picked;
}

}  // namespace kest::platform
