// File and folder choosers on GTK: free-standing, non-blocking dialogs, one
// per owner, answered through the owner's callback.

#include <gtk/gtk.h>

#include <map>
#include <string>

#include "core/debug.h"
#include "core/path.h"
#include "core/strw.h"
#include "core/ui/linux/nativeui_internal.h"
#include "core/ui/nativeui.h"

namespace {

// Runs at most one chooser dialog for each owner and reports the result through a callback instead
// of blocking. The two entry points build a dialog and pass a heap-allocated record to Open, which
// registers it in a map keyed by owner. The record then lives until OnResponse answers it or
// RemoveChoosers discards it unanswered. A folder created as the suggested start is handed back
// for removal on both of these ways out.
struct Chooser {
  GtkWidget* dialog;
  void* owner;
  NativeChooserCallback callback;
  bool folder;
  // A start folder made for the chooser, and the folder it was made in.
  std::string suggested;
  std::string base;
};

// Main thread only.
std::map<void*, Chooser*>& Choosers() {
  // Allocated once and never deleted, so no static destructor takes the map away during exit.
  static auto* choosers = new std::map<void*, Chooser*>;
  return *choosers;
}

// A request from an owner whose dialog is still open only raises that dialog. The new title, start
// path and callback are dropped, and the first callback gets the answer.
bool BringToFront(void* owner) {
  const auto it = Choosers().find(owner);
  if (it == Choosers().end()) return false;
  gtk_window_present(GTK_WINDOW(it->second->dialog));
  return true;
}

// Every response ends the chooser. Anything but accept, such as cancelling or closing the window,
// leaves the path empty, and the callback receives an empty string.
void OnResponse(GtkDialog* dialog, int response, gpointer data) {
  auto* chooser = static_cast<Chooser*>(data);
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = name;
      g_free(name);
    }
  }
  // Erased before the callback runs, so the callback can open another chooser for the same owner
  // instead of raising the one that is closing.
  Choosers().erase(chooser->owner);
  if (chooser->folder) {
    if (!path.empty()) Path_FixSlash(path, true);
    if (!chooser->base.empty()) core::NativeChooser::RemoveSuggestedDirectory(chooser->suggested, chooser->base, path);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // The path belongs to this function, so the pointer is valid only during the call.
  chooser->callback(chooser->owner, path.c_str());
  delete chooser;
}

GtkWidget* NewDialog(void* parent, const char* title, GtkFileChooserAction action, const char* accept) {
  GtkWindow* parentWindow = parent ? core::ui::CheckWindow(parent) : nullptr;
  const std::string heading = title && *title ? core::DecodeHtml(title) : std::string();
  GtkWidget* dialog = gtk_file_chooser_dialog_new(heading.empty() ? nullptr : heading.c_str(), parentWindow, action,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  // Restricting the choice to local files lets OnResponse ask for a plain file name rather than a
  // URI.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  return dialog;
}

void Open(Chooser* chooser) {
  Choosers()[chooser->owner] = chooser;
  g_signal_connect(chooser->dialog, "response", G_CALLBACK(OnResponse), chooser);
  gtk_widget_show(chooser->dialog);
  gtk_window_present(GTK_WINDOW(chooser->dialog));
}

}  // namespace

// True means that a dialog is open, not that a file was chosen; false means that GTK is not ready
// and the callback will not run.
bool NativeChooser_GetLoadFilename(void* parent, const char* title, const char* startPath, const char* startFile,
                                   void* owner, NativeChooserCallback callback, int, int, ...) {
  core::CheckPointer(reinterpret_cast<const void*>(callback));
  core::CheckMainThread();
  if (BringToFront(owner)) return true;
  if (!core::ui::GtkReady()) return false;
  GtkWidget* dialog = NewDialog(parent, title, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open");
  GtkFileChooser* files = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_create_folders(files, FALSE);
  std::string folder;
  if (startPath && *startPath) {
    folder = Path_FixSlash(Path_Resolve(startPath), true);
    gtk_file_chooser_set_current_folder(files, folder.c_str());
  }
  // An open dialog has no name field of its own: the start file is selected.
  if (startFile && *startFile) {
    // The folder ends in a slash for this join: "/data/" and "a.txt" give "/data/a.txt". Without a
    // start path a relative name stays relative and is skipped below, since GTK needs an absolute
    // one.
    const std::string file = Path_IsAbsolute(startFile) ? Path_Resolve(startFile) : folder + startFile;
    if (Path_IsAbsolute(file)) gtk_file_chooser_set_filename(files, file.c_str());
  }
  Open(new Chooser{dialog, owner, callback, false, {}, {}});
  return true;
}

bool NativeChooser_GetNewDirectory(void* parent, const char* title, const char* startPath, void* owner,
                                   NativeChooserCallback callback) {
  core::CheckPointer(reinterpret_cast<const void*>(callback));
  core::CheckMainThread();
  if (BringToFront(owner)) return true;
  if (!core::ui::GtkReady()) return false;
  GtkWidget* dialog = NewDialog(parent, title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select");
  auto* chooser = new Chooser{dialog, owner, callback, true, {}, {}};
  if (startPath && *startPath) {
    const std::string start = Path_FixSlash(Path_Resolve(startPath), true);
    chooser->base = core::NativeChooser::CreateSuggestedDirectory(start);
    // Both strings stay empty unless a folder was created, and a non-empty base is what later
    // triggers the removal.
    if (!chooser->base.empty()) chooser->suggested = start;
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
  }
  Open(chooser);
  return true;
}

namespace core::ui {

// Closes all open choosers without calling their owners back. The map is swapped out first, so it
// is already empty while the dialogs go down.
void RemoveChoosers() {
  std::map<void*, Chooser*> open;
  open.swap(Choosers());
  for (auto& [owner, chooser] : open) {
    // Disconnected before the dialog is destroyed, so OnResponse can't run on a record that is
    // about to be deleted.
    g_signal_handlers_disconnect_by_data(chooser->dialog, chooser);
    gtk_widget_destroy(chooser->dialog);
    // Nothing was chosen: a folder made for the chooser goes again.
    if (!chooser->base.empty()) core::NativeChooser::RemoveSuggestedDirectory(chooser->suggested, chooser->base, {});
    delete chooser;
  }
}

}  // namespace core::ui
