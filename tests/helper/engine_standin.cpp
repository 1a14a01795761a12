// Stands in for the engine's program behind the helper: reports its
// arguments, descriptors and one environment value to the file named by
// KL_STANDIN_REPORT, greets on descriptor 7 when it is open, and exits with
// the code in KL_STANDIN_EXIT.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != dirfd(dir)) fds.push_back(fd);
    }
    closedir(dir);
  }
  std::sort(fds.begin(), fds.end());
  if (const char* report = std::getenv("KL_STANDIN_REPORT")) {
    if (FILE* out = std::fopen(report, "we")) {
      for (int i = 0; i < argc; ++i) std::fprintf(out, "arg %s\n", argv[i]);
      for (int fd : fds) std::fprintf(out, "fd %d\n", fd);
      const char* mark = std::getenv("KL_STANDIN_MARK");
      std::fprintf(out, "mark %s\n", mark ? mark : "");
      std::fclose(out);
    }
  }
  if (write(7, "hello", 5) < 0) {
    // Descriptor 7 was not handed down: nothing to greet.
  }
  const char* code = std::getenv("KL_STANDIN_EXIT");
  return code ? std::atoi(code) : 0;
}
