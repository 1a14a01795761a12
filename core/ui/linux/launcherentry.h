#pragma once
// The application's launcher entry on the session bus. Docks that follow the
// "com.canonical.Unity.LauncherEntry" signal show its progress and offer its
// quicklist, the dock menu, which is exported as a D-Bus menu. Without a
// session bus the menu still exists, but nothing is sent.

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <string>

class LauncherEntry {
 public:
  static constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";
  static constexpr const char* kObjectPath = "/org/kethralauncher/LauncherEntry";
  static constexpr const char* kMenuPath = "/org/kethralauncher/DockMenu";

  // appUri: "application://<desktop file id>".
  explicit LauncherEntry(std::string appUri);
  ~LauncherEntry();
  LauncherEntry(const LauncherEntry&) = delete;
  LauncherEntry& operator=(const LauncherEntry&) = delete;

  // The root of the dock menu; its children are the menu's items.
  DbusmenuMenuitem* Menu() const { return menu_; }
  bool Exported() const { return server_ != nullptr; }
  const std::string& AppUri() const { return app_uri_; }
  // Sends "Update" when the progress or its visibility changed.
  void SetProgress(double fraction, bool visible);

 private:
  void Send();

  std::string app_uri_;
  DbusmenuMenuitem* menu_;
  GDBusConnection* connection_ = nullptr;
  DbusmenuServer* server_ = nullptr;
  double progress_ = 0;
  bool visible_ = false;
};
