find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)

set(KL_CORE_LIBS
  fmt::fmt CURL::libcurl OpenSSL::Crypto OpenSSL::SSL ZLIB::ZLIB
  PkgConfig::LIBZIP PkgConfig::PCRE2 Threads::Threads ${CMAKE_DL_LIBS})
# Registrable domains (URLs), logind over sd-bus (keep-awake, reboot), X11
# windows and held keys (used only when a display is there).
pkg_check_modules(LIBPSL REQUIRED IMPORTED_TARGET libpsl)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
list(APPEND KL_CORE_LIBS PkgConfig::LIBPSL PkgConfig::LIBSYSTEMD PkgConfig::X11)
# Credentials in the Secret Service (libsecret over the session bus).
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
list(APPEND KL_CORE_LIBS PkgConfig::LIBSECRET)
# The system's proxy configuration for web requests (environment, desktop
# settings, PAC).
pkg_check_modules(LIBPROXY REQUIRED IMPORTED_TARGET libproxy-1.0)
list(APPEND KL_CORE_LIBS PkgConfig::LIBPROXY)
# Programs keep the core's symbols to themselves, so that no system library
# binds one of its own names to a definition of ours.
list(APPEND KL_CORE_LIBS "-Wl,--exclude-libs,libcore.a")
# The workflow engine over the repository (base) and the core, with the same
# rule for its symbols.
set(KL_WORKFLOW_LIBS base core "-Wl,--exclude-libs,libworkflow.a")
# The native UI (core/ui): GTK 3 windows and dialogs, desktop notifications
# through libnotify, and the dock menu exported over D-Bus by libdbusmenu-glib.
# Its own area, so that the core stays free of GTK.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(DBUSMENU REQUIRED IMPORTED_TARGET dbusmenu-glib-0.4)
set(KL_COREUI_LIBS core PkgConfig::GTK3 PkgConfig::LIBNOTIFY PkgConfig::DBUSMENU
  "-Wl,--exclude-libs,libcoreui.a")
# The skin UI over the workflow engine and the core, likewise.
set(KL_SKIN_LIBS coreui workflow core "-Wl,--exclude-libs,libskin.a")
# The browser hosts: WebKitGTK 4.1 (the native view), and the Chromium engine
# layer, which drives Debian's chromium over its DevTools pipe and decodes
# frames with gdk-pixbuf (part of GTK's dependencies).
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
set(KL_BROWSER_LIBS skin coreui workflow base core PkgConfig::WEBKIT
  "-Wl,--exclude-libs,libbrowser.a")
