// ctest-labels: gui
// Cursors: theme cursors, a resource image for a cursor the theme lacks, and
// the arrow with a log line when there is neither.

#include <gtest/gtest.h>

#include <string>

#include "core/ui/nativeui.h"
#include "tests/core/test_util.h"
#include "tests/core/ui/ui_test_util.h"

namespace {

class Cursors : public ui_test::Test {
 protected:
  void TearDown() override {
    core::internal::SetNativeUIThemeCursors(true);
    core::internal::SetNativeUIResourceDirectory("");
    ui_test::Test::TearDown();
  }

  GdkCursor* Current(GtkWindow* window) { return gdk_window_get_cursor(gtk_widget_get_window(GTK_WIDGET(window))); }
  // Cursors of one name are one object per display.
  GdkCursor* Named(const char* name) {
    GdkCursor* cursor = gdk_cursor_new_from_name(gdk_display_get_default(), name);
    if (cursor) g_object_unref(cursor);
    return cursor;
  }
};

TEST_F(Cursors, ThemeCursors) {
  GtkWindow* window = ui_test::NewWindow("Kethra cursor probe");
  ASSERT_NE(Named("crosshair"), nullptr);
  EXPECT_TRUE(NativeWindow_SetCursor(window, NativeWindow_TranslateCursorString("crosshair")));
  EXPECT_EQ(Current(window), Named("crosshair"));
  EXPECT_TRUE(NativeWindow_SetCursor(window, NativeWindow_TranslateCursorString("wait")));
  EXPECT_EQ(Current(window), Named("wait"));
  EXPECT_TRUE(NativeWindow_SetCursor(window, NativeWindow_TranslateCursorString("auto")));
  EXPECT_EQ(Current(window), Named("default"));
}

TEST_F(Cursors, UnsupportedCursorLogsAndShowsTheArrow) {
  GtkWindow* window = ui_test::NewWindow("Kethra cursor probe");
  test_util::TempDir resources;
  core::internal::SetNativeUIResourceDirectory(resources.path());
  // No theme has "wait", and no image of it ships.
  core::internal::SetNativeUIThemeCursors(false);
  NativeWindow_SetCursor(window, NativeWindow_TranslateCursorString("crosshair"));
  const std::string log =
      test_util::CaptureDebugLog([&] { NativeWindow_SetCursor(window, NativeWindow_TranslateCursorString("wait")); });
  EXPECT_NE(log.find("Unsupported cursor (wait) using default instead. To implement this cursor add wait.png "
                     "to the Resources directory"),
            std::string::npos)
      << log;
  EXPECT_EQ(Current(window), Named("default"));
  // A cursor of the theme's own (not an image row) needs no image.
  const std::string quiet =
      test_util::CaptureDebugLog([&] { NativeWindow_SetCursor(window, NativeWindow_TranslateCursorString("text")); });
  EXPECT_EQ(quiet.find("Unsupported"), std::string::npos);
  EXPECT_EQ(Current(window), Named("text"));
}

TEST_F(Cursors, ResourceImageForACursorTheThemeLacks) {
  GtkWindow* window = ui_test::NewWindow("Kethra cursor probe");
  test_util::TempDir resources;
  core::internal::SetNativeUIResourceDirectory(resources.path());
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 24, 24);
  gdk_pixbuf_fill(image, 0xff0000ff);
  ASSERT_TRUE(gdk_pixbuf_save(image, resources.Path("progress.png").c_str(), "png", nullptr, nullptr));
  g_object_unref(image);
  core::internal::SetNativeUIThemeCursors(false);
  const std::string log = test_util::CaptureDebugLog(
      [&] { NativeWindow_SetCursor(window, NativeWindow_TranslateCursorString("progress")); });
  EXPECT_EQ(log.find("Unsupported cursor"), std::string::npos) << log;
  GdkCursor* cursor = Current(window);
  ASSERT_NE(cursor, nullptr);
  // Made from the image: none of the named ones.
  EXPECT_EQ(gdk_cursor_get_cursor_type(cursor), GDK_CURSOR_IS_PIXMAP);
  EXPECT_NE(cursor, Named("default"));
  EXPECT_NE(cursor, Named("progress"));
  // With the theme it is the theme's.
  core::internal::SetNativeUIThemeCursors(true);
  NativeWindow_SetCursor(window, NativeWindow_TranslateCursorString("progress"));
  EXPECT_EQ(Current(window), Named("progress"));
}

}  // namespace
