#pragma once
// What the GTK modules of the native UI share: whether GTK is up, the checks
// of window handles, the resource folder, and the start and stop of the
// parts that NativeUI_Init and NativeUI_Remove drive.

#include <gtk/gtk.h>

#include <source_location>
#include <string>
#include <string_view>

class NativeDockTileView;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace core::ui {

// NativeUI_Init ran and GTK has a display.
bool GtkReady();
// NativeUI_Init ran (with or without a display).
bool Initialized();

// The widget behind a window handle, on the main thread; aborts otherwise.
GtkWidget* CheckWidget(void* handle, const std::source_location& where = std::source_location::current());
// The window a widget stands for; null while it is not inside one.
GtkWindow* WindowOf(GtkWidget* widget);
// CheckWidget followed by WindowOf.
GtkWindow* CheckWindow(void* handle, const std::source_location& where = std::source_location::current());

// The application resource of that file name ("" for the folder itself).
std::string ResourcePath(std::string_view name);

// The dock tile and its menu while NativeUI_Init's state lasts; null before.
NativeDockTileView* DockTile();
DbusmenuMenuitem* DockMenu();

// Parts started and stopped with the process-wide state.
void InitNotifications();
void RemoveNotifications();
void RemoveChoosers();

}  // namespace core::ui
