#pragma once
// Context menus of windowless pages: the menu model and parameters the
// client's context-menu handler is given, the callback of a menu the
// handler runs itself, and the engine's own menu (a GTK menu over the
// browser's window) for a menu the handler leaves to the engine. The
// engine's own items are none: a page's menu holds what the handler adds.

#include <functional>
#include <string>
#include <vector>

#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/object.h"

namespace browser::cef::engine {

struct MenuItem {
  int command_id = 0;  // 0 for a separator
  std::string label;
};

// An empty model (one reference) and what a model holds.
Ref<cef_menu_model_t> NewMenuModel();
std::vector<MenuItem> ItemsOf(cef_menu_model_t* model);
// The parameters of a menu at (x, y) of the view (one reference).
Ref<cef_context_menu_params_t> NewContextMenuParams(int x, int y);
// A callback that runs on_command once for cont, on_cancel for cancel or
// when released unanswered (one reference).
Ref<cef_run_context_menu_callback_t> NewRunContextMenuCallback(std::function<void(int command_id)> on_command,
                                                               std::function<void()> on_cancel);

// Shows the items as a menu at the pointer over window (a GTK widget), on
// TID_UI; on_command hears the chosen item, on_dismissed follows always.
// False (nothing shown, on_dismissed not called) without a window or with
// no item to show. Separators at either end or twice in a row are left out.
bool ShowMenu(void* window, const std::vector<MenuItem>& items, std::function<void(int command_id)> on_command,
              std::function<void()> on_dismissed);

}  // namespace browser::cef::engine
