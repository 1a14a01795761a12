// A small program the launch and process task tests start: each mode shows
// one thing a started program sees or does.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Sleep(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// Maps a window owned by this process after the delay and keeps it.
int ShowWindow(int delayMs) {
  Sleep(delayMs);
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 71;
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 64, 0, 0, WhitePixel(display, 0));
  const long pid = getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(display, window);
  XFlush(display);
  Sleep(60000);
  XCloseDisplay(display);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  // argv FILE ARGS...: the arguments into FILE, each ended by a NUL, and
  // one a line on the standard output.
  if (mode == "argv" && argc > 2) {
    FILE* file = std::fopen(argv[2], "wb");
    if (!file) return 65;
    for (int i = 3; i < argc; ++i) {
      std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, file);
      std::printf("%s\n", argv[i]);
    }
    std::fclose(file);
    return 0;
  }
  // print TEXT CODE: the text on the standard output, then exit with CODE.
  if (mode == "print" && argc > 3) {
    std::fputs(argv[2], stdout);
    return std::atoi(argv[3]);
  }
  // drip TEXT CODE: the text one byte a write, a little apart.
  if (mode == "drip" && argc > 3) {
    for (const char* c = argv[2]; *c; ++c) {
      if (write(1, c, 1) != 1) return 66;
      Sleep(3);
    }
    return std::atoi(argv[3]);
  }
  if (mode == "stderr" && argc > 2) {
    std::fputs(argv[2], stderr);
    return 0;
  }
  if (mode == "signal" && argc > 2) {
    signal(std::atoi(argv[2]), SIG_DFL);
    raise(std::atoi(argv[2]));
    return 67;
  }
  if (mode == "sleep") {
    Sleep(argc > 2 ? std::atoi(argv[2]) : 60000);
    return 0;
  }
  // ignoreterm: says "ready" once SIGTERM is ignored, then waits long.
  if (mode == "ignoreterm") {
    signal(SIGTERM, SIG_IGN);
    std::printf("ready\n");
    std::fflush(stdout);
    Sleep(60000);
    return 0;
  }
  if (mode == "window") return ShowWindow(argc > 2 ? std::atoi(argv[2]) : 0);
  return 70;
}
