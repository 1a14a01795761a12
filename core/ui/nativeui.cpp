// The platform-free part of the native UI: the frame table, the console
// message box, the screen description as a dictionary, and
// the suggested folders of the folder chooser.

#include "core/ui/nativeui.h"

#include <array>
#include <atomic>
#include <string>

#include "core/debug.h"
#include "core/dictionary.h"
#include "core/fileops.h"
#include "core/log.h"
#include "core/path.h"
#include "core/platform_file.h"
#include "core/str.h"

namespace {

// Each row is one plain value. A sum such as kBorderless + kResizable (5) has no row of its own.
constexpr std::array<StringTableItem, 4> kFrames{{
    {core::native_frame::kNormal, "Normal"},
    {core::native_frame::kPopup, "Popup"},
    {core::native_frame::kBorderless, "Borderless"},
    {core::native_frame::kResizable, "Resizable"},
}};

std::atomic<bool> g_text_scaling{false};

// Used for folder paths. Both uses in RemoveSuggestedDirectory stop the removal on a match, so a
// path that differs only in case leads to a folder being kept.
bool EqualWithoutCase(std::string_view a, std::string_view b) { return core::StringCaseEqualTo()(a, b); }

// "/a/b/c/" -> "/a/b/"; "" once nothing is left.
std::string ParentDirectory(std::string_view directory) {
  std::string_view trimmed = directory;
  // Without this the cut below would find an empty file name after the last slash and return the
  // same folder, and the loops that climb with this function would not end. "/a/" becomes "/a" and
  // then "/"; "/" becomes empty.
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return {};
  return std::string(Path_RemoveFilename(trimmed));
}

void AddRect(void* dictionary, const char* key, const NativeRect& rect) {
  void* child = Dictionary_AddDictionary(dictionary, key, nullptr);
  Dictionary_AddInt(child, "x", rect.x, nullptr);
  Dictionary_AddInt(child, "y", rect.y, nullptr);
  Dictionary_AddInt(child, "width", rect.width, nullptr);
  Dictionary_AddInt(child, "height", rect.height, nullptr);
}

void AddSize(void* dictionary, const char* key, int32_t width, int32_t height) {
  void* child = Dictionary_AddDictionary(dictionary, key, nullptr);
  Dictionary_AddInt(child, "width", width, nullptr);
  Dictionary_AddInt(child, "height", height, nullptr);
}

}  // namespace

const char* NativeWindow_TranslateFrame(int value) { return String_FromTable(kFrames, value); }

int NativeWindow_TranslateFrameString(std::string_view name) { return String_ValueFromTable(kFrames, name); }

int NativeUI_MessageBoxCmdLine(const char* text, const char* caption, int flags) {
  core::CheckPointer(text);
  core::CheckPointer(caption);
  core::LogDebug("%s: %s", caption, text);
  // The mask drops the icon bits: kYesNo with kIconWarning is 0x34, and 0x34 & 0x0F is 4, which
  // answers 7 (No). Where the box has a declining button, that is the answer; a plain OK box gives
  // 0, which is none of the kAnswer values.
  switch (flags & core::message_box::kButtonMask) {
    case core::message_box::kOkCancel:
    case core::message_box::kYesNoCancel:
      return core::message_box::kAnswerCancel;
    case core::message_box::kYesNo:
      return core::message_box::kAnswerNo;
    default:
      return 0;
  }
}

bool NativeUI_SetTextScaling(bool on) {
  g_text_scaling.store(on);
  return true;
}

bool NativeUI_GetTextScaling() { return g_text_scaling.load(); }

bool NativeScreenInfo_CopyToDictionary(const NativeScreenInfo* info, void* dictionary) {
  core::CheckPointer(info);
  Dictionary_AddBoolean(dictionary, "primary", info->primary, nullptr);
  Dictionary_AddFloat(dictionary, "scaleFactor", info->scaleFactor, nullptr);
  void* dpi = Dictionary_AddDictionary(dictionary, "dpi", nullptr);
  Dictionary_AddInt(dpi, "x", info->dpiX, nullptr);
  Dictionary_AddInt(dpi, "y", info->dpiY, nullptr);
  AddRect(dictionary, "bounds", {info->x, info->y, info->width, info->height});
  // Repeats the width and height of "bounds", as "workAreaSize" does for "workArea"; each pair has
  // to be filled from the same fields.
  AddSize(dictionary, "size", info->width, info->height);
  AddRect(dictionary, "workArea", info->workArea);
  AddSize(dictionary, "workAreaSize", info->workArea.width, info->workArea.height);
  return true;
}

namespace core::NativeChooser {

std::string CreateSuggestedDirectory(std::string_view path) {
  const std::string directory = Path_FixSlash(path, true);
  if (directory.empty() || Path_DirectoryExists(directory.c_str())) return {};
  // Climbs to the nearest folder that exists. For "/a/b/c" with only "/a/" present, base goes from
  // "/a/b/" to "/a/", and "/a/" is returned. This must come before the creation, after which the
  // whole chain would exist.
  std::string base = ParentDirectory(directory);
  while (!base.empty() && !Path_DirectoryExists(base.c_str())) base = ParentDirectory(base);
  if (base.empty()) return {};
  if (!Path_CreateDirectory(directory, false)) {
    // Whatever part of the chain was made goes again.
    RemoveSuggestedDirectory(directory, base, {});
    return {};
  }
  // The caller keeps this and hands it back as base to RemoveSuggestedDirectory; it marks where
  // the new folders begin.
  return base;
}

void RemoveSuggestedDirectory(std::string_view suggested, std::string_view base, std::string_view chosen) {
  // An empty base is what CreateSuggestedDirectory returns when it left nothing behind, so its
  // result can be passed on unchecked.
  if (base.empty()) return;
  // Compared as folders, so that "/a/new" and "/a/new/" are one choice.
  std::string current = Path_FixSlash(suggested, true);
  const std::string floor = Path_FixSlash(base, true);
  const std::string picked = chosen.empty() ? std::string() : Path_FixSlash(chosen, true);
  // The choice is the suggested folder or lies inside it, so the whole chain stays. The closing
  // slash makes the prefix test exact: "/a/new/" is no prefix of "/a/newer/".
  if (!picked.empty() && picked.size() >= current.size() && EqualWithoutCase(picked.substr(0, current.size()), current))
    return;
  // Only folders below the base are ever touched.
  if (!current.starts_with(floor)) return;
  // Goes from the deepest folder upwards. With suggested "/a/b/c/" and base "/a/", the choice
  // "/a/b/" removes c and stops at b; a choice elsewhere, or none, removes c and b and stops at
  // the base by its length. A folder that could not be removed leaves its parent filled, which
  // also ends the loop.
  while (!EqualWithoutCase(current, picked) && current.size() > floor.size() &&
         Path_IsDirectoryEmpty(current.c_str(), false)) {
    Platform_RemoveDirectory(current.c_str());
    current = ParentDirectory(current);
  }
}

}  // namespace core::NativeChooser
