// ctest-labels: gui
// File and folder choosers, answered programmatically: one per owner, the
// chosen path or an empty text through the callback, and the suggested start
// folder made for the chooser and removed again.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/ui/nativeui.h"
#include "tests/core/test_util.h"
#include "tests/core/ui/ui_test_util.h"

namespace {

namespace fs = std::filesystem;
using test_util::TempDir;
using ui_test::PumpUntil;
using ui_test::Toplevels;

struct Answer {
  bool called = false;
  void* owner = nullptr;
  std::string path;
};

Answer g_answer;

void Record(void* owner, const char* path) {
  g_answer.called = true;
  g_answer.owner = owner;
  g_answer.path = path;
}

int CountChoosers() {
  int n = 0;
  for (GtkWindow* window : Toplevels())
    if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window))) ++n;
  return n;
}

GtkFileChooser* TheChooser() {
  for (GtkWindow* window : Toplevels())
    if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)))
      return GTK_FILE_CHOOSER(window);
  return nullptr;
}

std::string Filename(GtkFileChooser* chooser) {
  char* name = gtk_file_chooser_get_filename(chooser);
  std::string text = name ? name : "";
  g_free(name);
  return text;
}

std::string CurrentFolder(GtkFileChooser* chooser) {
  char* name = gtk_file_chooser_get_current_folder(chooser);
  std::string text = name ? name : "";
  g_free(name);
  return text;
}

// Selects path (unless the chooser is in that folder already, where Select
// takes the folder itself) and accepts once the chooser shows it; an accept
// the chooser is not ready for is ignored by it, so it is repeated.
void Choose(GtkFileChooser* chooser, const std::string& path) {
  const bool inIt = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER &&
                    CurrentFolder(chooser) == path;
  ASSERT_TRUE(PumpUntil([&] {
    if (!inIt) gtk_file_chooser_select_filename(chooser, path.c_str());
    return Filename(chooser) == path;
  })) << Filename(chooser);
  ASSERT_TRUE(PumpUntil([&] {
    if (!g_answer.called) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    return g_answer.called;
  }));
}

class Choosers : public ui_test::Test {
 protected:
  void SetUp() override {
    ui_test::Test::SetUp();
    g_answer = {};
  }
};

TEST_F(Choosers, FileChooserAnswersTheChosenFile) {
  TempDir dir;
  test_util::WriteFile(dir.Path("a.txt"), "a");
  test_util::WriteFile(dir.Path("b.txt"), "b");
  int owner = 0;
  ASSERT_TRUE(NativeChooser_GetLoadFilename(nullptr, "Pick &amp; choose", dir.path().c_str(), "b.txt", &owner, Record,
                                            0, 1, "Text files", "txt"));
  GtkFileChooser* chooser = TheChooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Pick & choose");
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  EXPECT_FALSE(gtk_file_chooser_get_create_folders(chooser));
  EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(chooser)));
  // The start file is selected in the start folder.
  EXPECT_TRUE(PumpUntil([&] { return Filename(chooser) == dir.Path("b.txt"); })) << Filename(chooser);
  // A second request of the same owner only brings it to the front.
  EXPECT_TRUE(NativeChooser_GetLoadFilename(nullptr, "Again", "", "", &owner, Record, 0, 0));
  EXPECT_EQ(CountChoosers(), 1);
  EXPECT_EQ(TheChooser(), chooser);
  Choose(chooser, dir.Path("a.txt"));
  ASSERT_TRUE(PumpUntil([&] { return g_answer.called; }));
  EXPECT_EQ(g_answer.owner, &owner);
  EXPECT_EQ(g_answer.path, dir.Path("a.txt"));
  EXPECT_TRUE(PumpUntil([&] { return CountChoosers() == 0; }));
  // Answered, the owner may open a new one.
  g_answer = {};
  ASSERT_TRUE(NativeChooser_GetLoadFilename(nullptr, "", "", "", &owner, Record, 0, 0));
  ASSERT_NE(TheChooser(), nullptr);
  gtk_dialog_response(GTK_DIALOG(TheChooser()), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(PumpUntil([&] { return g_answer.called; }));
  EXPECT_EQ(g_answer.path, "");
}

TEST_F(Choosers, OwnersHaveTheirOwnChoosers) {
  int first = 0, second = 0;
  GtkWindow* parent = ui_test::NewWindow("Kethra chooser parent");
  ASSERT_TRUE(NativeChooser_GetLoadFilename(parent, "one", "", "", &first, Record, 0, 0));
  TempDir dir;
  ASSERT_TRUE(NativeChooser_GetNewDirectory(nullptr, "two", dir.Path("new").c_str(), &second, Record));
  EXPECT_TRUE(fs::is_directory(dir.Path("new")));
  EXPECT_EQ(CountChoosers(), 2);
  for (GtkWindow* window : Toplevels()) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(window) && std::string(gtk_window_get_title(window)) == "one") {
      EXPECT_EQ(gtk_window_get_transient_for(window), parent);
    }
  }
  // Stopping the native UI takes them away without an answer, and the
  // folder made for one with them.
  NativeUI_Remove();
  started_ = false;
  EXPECT_EQ(CountChoosers(), 0);
  EXPECT_FALSE(g_answer.called);
  EXPECT_FALSE(fs::exists(dir.Path("new")));
}

TEST_F(Choosers, FolderChooserRemovesTheFolderMadeForIt) {
  TempDir dir;
  fs::create_directories(dir.Path("other"));
  const std::string suggested = dir.Path("Games/Kethra");
  struct Case {
    const char* name;
    // "" cancels.
    std::string choose;
    std::string answer;
    bool kept;
  } cases[] = {
      {"another folder", dir.Path("other"), dir.Path("other") + "/", false},
      {"the suggestion", suggested, suggested + "/", true},
      {"cancelled", "", "", false},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir.Path("Games"));
    g_answer = {};
    int owner = 0;
    ASSERT_TRUE(NativeChooser_GetNewDirectory(nullptr, "Install to", suggested.c_str(), &owner, Record));
    // Made for the chooser, which starts there.
    EXPECT_TRUE(fs::is_directory(suggested)) << c.name;
    GtkFileChooser* chooser = TheChooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_TRUE(PumpUntil([&] { return CurrentFolder(chooser) == suggested; })) << CurrentFolder(chooser);
    if (c.choose.empty())
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    else
      Choose(chooser, c.choose);
    ASSERT_TRUE(PumpUntil([&] { return g_answer.called; })) << c.name;
    EXPECT_EQ(g_answer.path, c.answer) << c.name;
    EXPECT_EQ(fs::exists(suggested), c.kept) << c.name;
    EXPECT_EQ(fs::exists(dir.Path("Games")), c.kept) << c.name;
    EXPECT_TRUE(fs::is_directory(dir.Path("other")));
  }
}

TEST_F(Choosers, AnExistingStartFolderStays) {
  TempDir dir;
  fs::create_directories(dir.Path("there"));
  int owner = 0;
  ASSERT_TRUE(NativeChooser_GetNewDirectory(nullptr, "", dir.Path("there").c_str(), &owner, Record));
  ASSERT_NE(TheChooser(), nullptr);
  gtk_dialog_response(GTK_DIALOG(TheChooser()), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(PumpUntil([&] { return g_answer.called; }));
  EXPECT_TRUE(fs::is_directory(dir.Path("there")));
}

}  // namespace
