#include "host/linux/hosttimer.h"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <cstdint>

#include "core/eventqueue.h"
#include "core/log.h"
#include "core/platform_thread.h"
#include "core/ui/nativeui.h"
#include "host/hostloop.h"
#include "skin/skinapp.h"
#include "skin/webbrowser.h"

namespace {

constexpr unsigned kTickMs = 15;

// Changed only atomically: the main thread is inside a tick; a flush
// wake-up is already queued; an event came in while a tick ran, so the
// tick owes a wake-up when it ends (its own flush may have come before that
// event).
alignas(4) int32_t g_host_process_pending = 0;
alignas(4) int32_t g_host_flush_pending = 0;
alignas(4) int32_t g_host_flush_owed = 0;

struct HostTimer {
  guint source = 0;
  bool shutdown = false;
};

HostTimer* g_platform_host = nullptr;
guint g_quit_sources[2] = {0, 0};

// A shutdown asked for by a signal gives the pages this long (the windows'
// own wait for a page's script instances is as long), then closes what is
// left without them.
constexpr guint kSignalShutdownSeconds = 30;
int g_quit_signals = 0;
guint g_shutdown_deadline = 0;

// Nothing waits any more: not the pages, not a message box the user never
// answers.
void EmergencyShutdown() {
  if (g_shutdown_deadline) g_source_remove(g_shutdown_deadline);
  g_shutdown_deadline = 0;
  SkinApp_EmergencyCloseAllWindows();
  NativeUI_DismissMessageBoxes();
}

gboolean OnShutdownOverdue(gpointer) {
  g_shutdown_deadline = 0;
  core::LogWarning("Shutdown not done %u s after the signal: closing the windows without their pages",
                   kSignalShutdownSeconds);
  EmergencyShutdown();
  return G_SOURCE_REMOVE;
}

gboolean OnQuitSignal(gpointer) {
  if (++g_quit_signals == 1) {
    core::LogInfo("Shutdown requested by a signal");
    Host_Shutdown();
    g_shutdown_deadline = g_timeout_add_seconds(kSignalShutdownSeconds, OnShutdownOverdue, nullptr);
  } else {
    core::LogInfo("Shutdown requested again by a signal: closing the windows without their pages");
    Host_Shutdown();
    EmergencyShutdown();
  }
  return G_SOURCE_CONTINUE;
}

bool (*g_process)() = Host_Process;

gboolean Flush(gpointer);

// At most one flush wake-up queued at a time. Always queued, never run in
// place: the poster may be the main thread in the middle of adding its
// event.
void QueueFlush() {
  if (Platform_CAS(&g_host_flush_pending, 1, 0) == 0) g_idle_add_full(G_PRIORITY_DEFAULT, Flush, nullptr, nullptr);
}

void Process(HostTimer* host) {
  if (!host->shutdown && SkinApp_IsInit() && !g_process()) {
    host->shutdown = true;
    // One quit path for every browser: main reads the exit code and removes
    // the host once the pump returns.
    WebBrowser_QuitMessagePump();
  }
  Platform_CAS(&g_host_process_pending, 0, 1);
  // A request that reached the queue after this tick's flush is answered
  // now, not a tick later.
  if (Platform_CAS(&g_host_flush_owed, 0, 1) == 1) QueueFlush();
}

gboolean Tick(gpointer user) {
  if (Platform_CAS(&g_host_process_pending, 1, 0) == 0)
    Process(static_cast<HostTimer*>(user));
  else
    // A box opened inside this tick runs its own loop until answered: the
    // pass does not nest, but a later start still gets its answer here, or
    // it would take the guard and run beside this one.
    SkinApp_ProcessSingleInstance();
  return G_SOURCE_CONTINUE;
}

gboolean Flush(gpointer) {
  Platform_CAS(&g_host_flush_pending, 0, 1);
  HostTimer* host = g_platform_host;
  if (host && !host->shutdown && SkinApp_IsInit()) EventQueue_Flush(nullptr);
  return G_SOURCE_REMOVE;
}

}  // namespace

void host::internal::StartHostTimer() {
  if (!g_platform_host) {
    g_platform_host = new HostTimer;
    GSource* tick = g_timeout_source_new(kTickMs);
    g_source_set_callback(tick, Tick, g_platform_host, nullptr);
    // Also dispatched from a nested loop inside its own dispatch.
    g_source_set_can_recurse(tick, TRUE);
    g_platform_host->source = g_source_attach(tick, nullptr);
    g_source_unref(tick);
  }
}

void host::internal::WatchQuitSignals() {
  if (g_quit_sources[0]) return;
  g_quit_sources[0] = g_unix_signal_add(SIGTERM, OnQuitSignal, nullptr);
  g_quit_sources[1] = g_unix_signal_add(SIGINT, OnQuitSignal, nullptr);
}

bool Host_PlatformRemove() {
  for (guint& source : g_quit_sources) {
    if (source) g_source_remove(source);
    source = 0;
  }
  if (g_shutdown_deadline) g_source_remove(g_shutdown_deadline);
  g_shutdown_deadline = 0;
  g_quit_signals = 0;
  if (g_platform_host) {
    if (g_platform_host->source) g_source_remove(g_platform_host->source);
    delete g_platform_host;
    g_platform_host = nullptr;
  }
  return true;
}

bool Host_PlatformMainThreadSignal(int, bool eventPosted) {
  if (!eventPosted) return true;
  // Inside a tick the host drives the queue itself, and the tick's end
  // looks again. Owed first, then the tick checked again: a tick that
  // ended in between has not seen the debt, so the wake-up goes from here.
  if (__atomic_load_n(&g_host_process_pending, __ATOMIC_SEQ_CST) != 0) {
    __atomic_store_n(&g_host_flush_owed, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&g_host_process_pending, __ATOMIC_SEQ_CST) != 0) return true;
  }
  QueueFlush();
  return true;
}

bool host::internal::HostTimerShutDown() { return g_platform_host && g_platform_host->shutdown; }

void host::internal::StopHostTickForTesting() {
  if (g_platform_host && g_platform_host->source) g_source_remove(g_platform_host->source);
  if (g_platform_host) g_platform_host->source = 0;
}

void host::internal::RunHostTickForTesting() {
  if (g_platform_host) Tick(g_platform_host);
}

void host::internal::SetHostProcessForTesting(bool (*process)()) { g_process = process ? process : Host_Process; }
