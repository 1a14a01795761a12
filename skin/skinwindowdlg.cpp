/*
 * Runs native dialogs for a window and sends their answers back as notifications. The request
 * functions check their arguments, copy them into a DialogInstance and pass it to ProcessInstance,
 * which either runs it on the calling thread or queues it for a worker. RunInstance opens the
 * dialog, and the answer leaves through Respond. The queue and the taking flag are shared with the
 * worker under the lock, which is not held while a dialog is open.
 */
#include "skin/skinwindowdlg.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/ui/nativeui.h"
#include "skin/skinwindow.h"

// One shape serves all three kinds. The strings are owned copies, so a queued request does not
// depend on the caller's pointers. Slots: 0 text, 1 caption, 2 start path, 3 start file, 4 file
// type description, 5 file type extension. Only message boxes use value, for the page's flags.
struct DialogInstance {
  enum Kind : uint8_t { kFolder = 1, kFile = 2, kMessage = 3 };
  uint8_t kind = 0;
  std::string strings[6];
  int value = 0;
};

struct SkinWindowDialog {
  uint32_t class_id = kSkinWindowDialogClassId;
  void* window = nullptr;
  // Can still be set after the thread function has returned; ProcessInstance joins such a worker
  // before it starts the next.
  Thread* worker = nullptr;
  std::mutex lock;
  std::deque<DialogInstance> queue;
  bool use_thread = false;
  bool use_native_handle = true;
  // Atomic because the worker reads it at the top of its loop without taking the lock.
  std::atomic<bool> exit{false};
  // Under the lock: the worker still takes requests from the queue.
  bool taking = false;
};

namespace {

SkinWindowDialog* Self(SkinWindowDialog* runner,
                       const std::source_location& where = std::source_location::current()) {
  core::CheckClassId(runner, kSkinWindowDialogClassId, where);
  return runner;
}

std::string Sender(SkinWindowDialog* self) {
  return self->window ? SkinWindow_GetInstanceId(self->window) : std::string();
}

// With after set, the notification takes the delayed route with a delay of 0, otherwise it is
// fired directly. The caller keeps its own reference to info and releases it afterwards.
void Respond(SkinWindowDialog* self, const char* name, void* info, bool after) {
  const std::string sender = Sender(self);
  if (after)
    NotificationCenter_FireAfterDelay("SkinWindow", name, sender.c_str(), 0, info);
  else
    NotificationCenter_Fire("SkinWindow", name, sender.c_str(), info);
}

// A null or empty path gives successful false and an empty "path", so an observer finds both keys
// in either case.
void RespondPath(SkinWindowDialog* self, const char* name, const char* path, bool after) {
  void* info = Dictionary_Create();
  Dictionary_SetBooleanByKey(info, "successful", path && *path);
  Dictionary_SetStringByKey(info, "path", path ? path : "");
  Respond(self, name, info, after);
  Dictionary_Release(&info);
}

void OnFileChosen(void* owner, const char* path) {
  RespondPath(static_cast<SkinWindowDialog*>(owner), "BrowseForFileResponse", path, false);
}

void OnFolderChosen(void* owner, const char* path) {
  RespondPath(static_cast<SkinWindowDialog*>(owner), "BrowseForFolderResponse", path, true);
}

void RunInstance(SkinWindowDialog* self, const DialogInstance& request) {
  // The dialog gets no parent when there is no window or native handles are switched off.
  void* parent = self->use_native_handle && self->window ? SkinWindow_GetNativeHandle(self->window) : nullptr;
  const std::string* s = request.strings;
  switch (request.kind) {
    case DialogInstance::kMessage: {
      const int answer =
          NativeWindow_MessageBox(parent, s[0].c_str(), s[1].c_str(), skin::DialogNativeFlags(request.value));
      void* info = Dictionary_Create();
      // True for whatever button was pressed; the button itself is in "result", which is 0 for an
      // answer DialogResultBit does not map.
      Dictionary_SetBooleanByKey(info, "successful", true);
      Dictionary_SetIntByKey(info, "result", skin::DialogResultBit(answer));
      Respond(self, "MessageBoxResponse", info, true);
      Dictionary_Release(&info);
      break;
    }
    case DialogInstance::kFile:
      // The chosen path arrives through OnFileChosen with self as owner. A false return is
      // answered here with an empty path, so the page still hears of it.
      if (!NativeChooser_GetLoadFilename(parent, s[0].c_str(), s[2].c_str(), s[3].c_str(), self, OnFileChosen, 0, 1,
                                         s[4].c_str(), s[5].c_str()))
        RespondPath(self, "BrowseForFileResponse", "", false);
      break;
    case DialogInstance::kFolder:
      if (!NativeChooser_GetNewDirectory(parent, s[0].c_str(), s[2].c_str(), self, OnFolderChosen))
        RespondPath(self, "BrowseForFolderResponse", "", true);
      break;
    default:
      break;
  }
}

void* Worker(void* data) {
  auto* self = static_cast<SkinWindowDialog*>(data);
  while (!self->exit.load() && !Thread_WaitForExit(1)) {
    DialogInstance request;
    {
      std::lock_guard guard(self->lock);
      // The empty test and the clearing of taking share one hold of the lock. Otherwise a request
      // pushed between them would see taking still true and start no worker.
      if (self->queue.empty()) {
        self->taking = false;
        break;
      }
      request = std::move(self->queue.front());
      self->queue.pop_front();
    }
    // Runs outside the lock, so further requests can be queued while this dialog is open.
    RunInstance(self, request);
  }
  // Covers the way out through the loop condition, where taking is still true.
  std::lock_guard guard(self->lock);
  self->taking = false;
  return nullptr;
}

bool ProcessInstance(SkinWindowDialog* self, DialogInstance request) {
  if (!self->use_thread) {
    RunInstance(self, request);
    return true;
  }
  std::unique_lock guard(self->lock);
  self->queue.push_back(std::move(request));
  // A worker that still takes requests finds this one. One that has decided
  // to end would leave it queued for ever: it is joined and a new one starts.
  if (self->taking) return true;
  if (self->worker) {
    // The worker takes the lock once more before it returns, so joining it with the lock held
    // would deadlock.
    guard.unlock();
    Thread_Join(-1, &self->worker);
    guard.lock();
  }
  self->exit.store(false);
  self->taking = true;
  // Without a thread nothing takes requests, so the flag goes back and the next request tries to
  // start a worker again.
  if (!Thread_Begin(&self->worker, self, Worker)) self->taking = false;
  return true;
}

}  // namespace

namespace skin {

int DialogNativeFlags(int flags) {
  namespace f = skin::dialog_flags;
  namespace m = core::message_box;
  int buttons = m::kOk;
  // kOk is tested before kYes, so it wins when both are given. Example: 0x1e (cancel, yes, no,
  // question) has no kOk and becomes kYesNoCancel with icon 0x20.
  if (flags & f::kOk) {
    buttons = (flags & f::kCancel) ? m::kOkCancel : m::kOk;
  } else if (flags & f::kYes) {
    if ((flags & f::kNo) && (flags & f::kCancel))
      buttons = m::kYesNoCancel;
    else if (flags & f::kNo)
      buttons = m::kYesNo;
  }
  int icon = 0;
  // Only one icon is used, and the first match wins: 0x60, warning and error together, shows the
  // warning.
  if (flags & f::kQuestion)
    icon = 0x20;
  else if (flags & f::kWarning)
    icon = m::kIconWarning;
  else if (flags & f::kError)
    icon = m::kIconError;
  return buttons | icon;
}

int DialogResultBit(int answer) {
  namespace f = skin::dialog_flags;
  namespace m = core::message_box;
  switch (answer) {
    case m::kAnswerOk:
      return f::kOk;
    case m::kAnswerCancel:
      return f::kCancel;
    case m::kAnswerYes:
      return f::kYes;
    case m::kAnswerNo:
      return f::kNo;
    default:
      return 0;
  }
}

}  // namespace skin

SkinWindowDialog* SkinWindowDialog_Create() { return new SkinWindowDialog; }

bool SkinWindowDialog_Delete(SkinWindowDialog** runner) {
  core::CheckPointer(runner);
  SkinWindowDialog* self = Self(*runner);
  self->exit.store(true);
  if (self->worker) {
    Thread_SignalExit(Thread_GetId(self->worker));
    // The worker uses self until it returns, so it must be joined before the delete.
    Thread_Join(-1, &self->worker);
  }
  delete self;
  *runner = nullptr;
  return true;
}

bool SkinWindowDialog_SetUseThread(SkinWindowDialog* runner, bool on) {
  Self(runner)->use_thread = on;
  return true;
}

bool SkinWindowDialog_SetUseNativeHandle(SkinWindowDialog* runner, bool on) {
  Self(runner)->use_native_handle = on;
  return true;
}

bool SkinWindowDialog_SetSkinWindowHandle(SkinWindowDialog* runner, void* window) {
  Self(runner)->window = window;
  return true;
}

bool SkinWindowDialog_MessageBox(SkinWindowDialog* runner, const char* text, const char* caption, int flags) {
  SkinWindowDialog* self = Self(runner);
  core::CheckPointer(text);
  core::CheckPointer(caption);
  DialogInstance request;
  request.kind = DialogInstance::kMessage;
  request.strings[0] = text;
  request.strings[1] = caption;
  request.value = flags;
  return ProcessInstance(self, std::move(request));
}

bool SkinWindowDialog_BrowseForFile(SkinWindowDialog* runner, const char* text, const char* fileTypeDesc,
                                    const char* fileTypeExt, const char* startPath, const char* startFile) {
  SkinWindowDialog* self = Self(runner);
  // All five are checked before the assignments below, since a std::string must not be assigned
  // from a null pointer.
  for (const char* p : {text, fileTypeDesc, fileTypeExt, startPath, startFile}) core::CheckPointer(p);
  DialogInstance request;
  request.kind = DialogInstance::kFile;
  request.strings[0] = text;
  request.strings[2] = startPath;
  request.strings[3] = startFile;
  request.strings[4] = fileTypeDesc;
  request.strings[5] = fileTypeExt;
  return ProcessInstance(self, std::move(request));
}

bool SkinWindowDialog_BrowseForFolder(SkinWindowDialog* runner, const char* text, const char* startPath) {
  SkinWindowDialog* self = Self(runner);
  core::CheckPointer(text);
  core::CheckPointer(startPath);
  DialogInstance request;
  request.kind = DialogInstance::kFolder;
  request.strings[0] = text;
  request.strings[2] = startPath;
  return ProcessInstance(self, std::move(request));
}
