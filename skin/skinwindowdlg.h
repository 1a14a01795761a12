#pragma once
// The native dialogs a page asks for through its window (message box, file
// and folder choosers). Each answer goes out as a "SkinWindow" notification
// sent by the window's instance id: "MessageBoxResponse" {"successful",
// "result"}, "BrowseForFileResponse" and "BrowseForFolderResponse"
// {"successful", "path"}. A request runs at once on the calling thread, or
// with use-thread on a worker of the runner, one after another.

#include <cstdint>

inline constexpr uint32_t kSkinWindowDialogClassId = 0x9bd062b2;

// Message-box flags a page gives.
namespace skin::dialog_flags {
constexpr int kOk = 0x01;
constexpr int kCancel = 0x02;
constexpr int kYes = 0x04;
constexpr int kNo = 0x08;
constexpr int kQuestion = 0x10;
constexpr int kWarning = 0x20;
constexpr int kError = 0x40;
}  // namespace skin::dialog_flags

struct SkinWindowDialog;

SkinWindowDialog* SkinWindowDialog_Create();
// Stops a running worker (waiting for its dialog), drops queued requests
// and clears *runner.
bool SkinWindowDialog_Delete(SkinWindowDialog** runner);
bool SkinWindowDialog_SetUseThread(SkinWindowDialog* runner, bool on);
bool SkinWindowDialog_SetUseNativeHandle(SkinWindowDialog* runner, bool on);
bool SkinWindowDialog_SetSkinWindowHandle(SkinWindowDialog* runner, void* window);
// All true; null texts abort.
bool SkinWindowDialog_MessageBox(SkinWindowDialog* runner, const char* text, const char* caption, int flags);
bool SkinWindowDialog_BrowseForFile(SkinWindowDialog* runner, const char* text, const char* fileTypeDesc,
                                    const char* fileTypeExt, const char* startPath, const char* startFile);
bool SkinWindowDialog_BrowseForFolder(SkinWindowDialog* runner, const char* text, const char* startPath);

namespace skin {
// The native box's flags for a page's flags, and the page's result bit for
// the native box's answer (0 for an answer it does not know).
int DialogNativeFlags(int flags);
int DialogResultBit(int answer);
}  // namespace skin
