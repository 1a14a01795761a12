#include "host/linux/desktopentry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <glib.h>

#include "tests/core/test_util.h"

namespace {

using ::testing::HasSubstr;

// What a desktop reads from the entry, through GLib's key-file parser and
// its argument splitting (the launcher's own): the name, the MIME types and
// the Exec arguments with the URL code in place.
struct Parsed {
  bool ok = false;
  std::string name;
  std::string mimeTypes;
  std::vector<std::string> exec;
};

Parsed Parse(const std::string& text) {
  Parsed p;
  GKeyFile* file = g_key_file_new();
  if (g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    gchar* name = g_key_file_get_string(file, "Desktop Entry", "Name", nullptr);
    gchar* types = g_key_file_get_string(file, "Desktop Entry", "MimeType", nullptr);
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    if (name && types && exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
      p.ok = true;
      p.name = name;
      p.mimeTypes = types;
      for (gchar** a = argv; *a; ++a) p.exec.emplace_back(*a);
    }
    g_strfreev(argv);
    g_free(name);
    g_free(types);
    g_free(exec);
  }
  g_key_file_free(file);
  return p;
}

TEST(DesktopEntryTest, TheDesktopReadsTheProgramBack) {
  struct Case {
    const char* executable;
  };
  const Case cases[] = {
      {"/opt/kethra/kethralauncher"},
      {"/opt/My Games/kethra launcher"},
      {"/opt/odd\"quote$dollar`tick\\back/kethralauncher"},
      {"/opt/100%/kethralauncher"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    const std::string text = host::internal::DesktopEntryText({"kethra", "kl+x.y-z"}, c.executable, "Tallowmere Host");
    const Parsed p = Parse(text);
    ASSERT_TRUE(p.ok) << text;
    EXPECT_EQ(p.name, "Tallowmere Host");
    EXPECT_EQ(p.mimeTypes, "x-scheme-handler/kethra;x-scheme-handler/kl+x.y-z;");
    // A literal "%" is written "%%"; the launcher turns it back.
    std::vector<std::string> exec = p.exec;
    for (std::string& a : exec) {
      for (size_t at = a.find("%%"); at != std::string::npos; at = a.find("%%", at + 1)) a.erase(at, 1);
    }
    EXPECT_EQ(exec, (std::vector<std::string>{c.executable, "%u"})) << text;
  }
}

TEST(DesktopEntryTest, RefusesWhatCannotBeWrittenSafely) {
  // Schemes that are no URL scheme would add lines or types of their own.
  EXPECT_EQ(host::internal::DesktopEntryText({"bad\nExec=evil", "1abc", "", "a b"}, "/opt/k", "K"), "");
  const std::string some = host::internal::DesktopEntryText({"ok", "bad;x"}, "/opt/k", "K");
  EXPECT_THAT(some, HasSubstr("MimeType=x-scheme-handler/ok;\n"));
  EXPECT_EQ(host::internal::DesktopEntryText({"ok"}, "relative/k", "K"), "");
  EXPECT_EQ(host::internal::DesktopEntryText({"ok"}, "/opt/k\nX=1", "K"), "");
  // A name with a line break falls back to the program's.
  EXPECT_EQ(Parse(host::internal::DesktopEntryText({"ok"}, "/opt/k", "A\nB")).name, "kethralauncher");
}

TEST(DesktopEntryTest, WritesOnlyWhenMissingOrDifferent) {
  test_util::TempDir dir{"kl_desktop"};
  const std::string folder = dir.Path("data/applications");
  const std::string file = folder + "/kethralauncher.desktop";
  ASSERT_TRUE(host::RegisterUrlSchemes({"kethra"}, "/opt/k/kethralauncher", "K", folder));
  const std::string first = test_util::ReadFile(file);
  EXPECT_THAT(first, HasSubstr("x-scheme-handler/kethra;"));
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The same entry again: the file is left alone (same inode, no rename).
  const ino_t inode = st.st_ino;
  ASSERT_TRUE(host::RegisterUrlSchemes({"kethra"}, "/opt/k/kethralauncher", "K", folder));
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);

  // The program moved: the entry follows it.
  ASSERT_TRUE(host::RegisterUrlSchemes({"kethra"}, "/opt/moved/kethralauncher", "K", folder));
  EXPECT_THAT(test_util::ReadFile(file), HasSubstr("Exec=/opt/moved/kethralauncher %u\n"));
  EXPECT_FALSE(std::filesystem::exists(file + ".new"));

  // The default folder is $XDG_DATA_HOME/applications.
  const std::string data = dir.Path("xdg");
  const char* saved = getenv("XDG_DATA_HOME");
  const std::string restore = saved ? saved : "";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  EXPECT_TRUE(host::RegisterUrlSchemes({"kethra"}, "/opt/k/kethralauncher", "K"));
  if (saved) setenv("XDG_DATA_HOME", restore.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
  EXPECT_TRUE(std::filesystem::exists(data + "/applications/kethralauncher.desktop"));
}

}  // namespace
