#pragma once
// The content view of a skin window: a drawing area that paints the frames
// an off-screen page renders and, for such a page, turns pointer, key,
// scroll and focus events into the browser's Simulate* calls. With a page
// in a native view of its own only size, focus and edit commands go on.

#include <gtk/gtk.h>

struct SkinWindowStruct;

namespace skin {

GtkWidget* ViewCreate(SkinWindowStruct* owner);
// Drops the last frame and stops forwarding (the window closed).
void ViewClear(GtkWidget* view);
// Whether the view forwards input (off-screen rendering is in use).
bool ViewIsWindowless(GtkWidget* view);

// The modifier bits of a button event: one of shift, control and super, in
// that order; alt is not reported.
int ViewButtonModifiers(unsigned state);
// The modifier bits of a key event.
int ViewKeyModifiers(unsigned state, unsigned keyval);

}  // namespace skin
