// The launcher entry and the exported dock menu (see launcherentry.h).

#include "core/ui/linux/launcherentry.h"

#include <utility>

#include "core/log.h"

// Announces the application to docks by broadcasting its progress and the path of its exported
// menu on the session bus. The constructor creates the menu before it connects, so the menu exists
// whatever the bus does, and a failed connection turns Send into a no-op. SetProgress stores new
// values and has Send broadcast the whole state, and the destructor broadcasts once more with the
// bar hidden.
LauncherEntry::LauncherEntry(std::string appUri) : app_uri_(std::move(appUri)), menu_(dbusmenu_menuitem_new()) {
  GError* error = nullptr;
  connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection_) {
    core::LogDebug("NativeUI - No session bus for the launcher entry (%s)", error ? error->message : "");
    g_clear_error(&error);
    return;
  }
  server_ = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(server_, menu_);
  Send();
}

LauncherEntry::~LauncherEntry() {
  if (connection_) {
    // Docks drop the bar of an entry that goes.
    visible_ = false;
    Send();
    // Emitting only queues the signal, so without the flush the process could exit before it
    // leaves.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }
  if (server_) g_object_unref(server_);
  g_object_unref(menu_);
  if (connection_) g_object_unref(connection_);
}

void LauncherEntry::SetProgress(double fraction, bool visible) {
  // The constructor calls Send directly, because its initial 0 and false would count as unchanged
  // here.
  if (fraction == progress_ && visible == visible_) return;
  progress_ = fraction;
  visible_ = visible;
  Send();
}

void LauncherEntry::Send() {
  if (!connection_) return;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(progress_));
  g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(visible_));
  g_variant_builder_add(&properties, "{sv}", "quicklist", g_variant_new_string(kMenuPath));
  GError* error = nullptr;
  // The null destination makes this a broadcast. g_variant_new ends the builder and the emission
  // takes the floating variant, so neither is freed here.
  if (!g_dbus_connection_emit_signal(connection_, nullptr, kObjectPath, kInterface, "Update",
                                     g_variant_new("(sa{sv})", app_uri_.c_str(), &properties), &error)) {
    core::LogDebug("NativeUI - Unable to update the launcher entry (%s)", error ? error->message : "");
    g_clear_error(&error);
  }
}
