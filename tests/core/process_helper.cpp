// A small program the process tests start: each mode shows one thing a
// child sees or does.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  if (mode == "echo") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
    return 0;
  }
  if (mode == "exit") return argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "fds") {
    // The descriptors open in this program, the listing's own left out.
    DIR* directory = opendir("/proc/self/fd");
    if (!directory) return 65;
    const int own = dirfd(directory);
    std::string list;
    while (const dirent* entry = readdir(directory)) {
      if (entry->d_name[0] == '.') continue;
      if (std::atoi(entry->d_name) == own) continue;
      list += std::string(list.empty() ? "" : " ") + entry->d_name;
    }
    closedir(directory);
    std::printf("%s\n", list.c_str());
    return 0;
  }
  if (mode == "uid") {
    std::printf("%d %d\n", static_cast<int>(getuid()), static_cast<int>(getsid(0) == getpid()));
    return 0;
  }
  if (mode == "cwd") {
    char buffer[4096];
    if (!getcwd(buffer, sizeof(buffer))) return 66;
    std::printf("%s\n", buffer);
    return 0;
  }
  if (mode == "sleep") {
    usleep(static_cast<useconds_t>((argc > 2 ? std::atoi(argv[2]) : 1000) * 1000));
    return 0;
  }
  if (mode == "cat") {
    char buffer[4096];
    ssize_t count;
    while ((count = read(0, buffer, sizeof(buffer))) > 0)
      if (write(1, buffer, static_cast<size_t>(count)) != count) return 67;
    return 0;
  }
  if (mode == "write") {
    const int total = argc > 2 ? std::atoi(argv[2]) : 0;
    std::string data(static_cast<size_t>(total), 'x');
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t count = write(1, data.data() + done, data.size() - done);
      if (count <= 0) return 68;
      done += static_cast<size_t>(count);
    }
    return 0;
  }
  if (mode == "stderr") {
    std::fprintf(stderr, "%s\n", argc > 2 ? argv[2] : "");
    return 0;
  }
  if (mode == "touch") {
    FILE* file = argc > 2 ? std::fopen(argv[2], "w") : nullptr;
    if (!file) return 69;
    std::fclose(file);
    return 0;
  }
  if (mode == "kill") raise(SIGKILL);
  return 70;
}
