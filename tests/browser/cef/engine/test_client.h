/*
 * Puts seven CEF tables in front of one reference-counted object, so that whichever handler the
 * engine calls, the callback reaches the same records. The engine starts at the client table, asks
 * it for a handler and later calls that handler, and Me turns the table pointer back into the
 * object. A callback copies what it needs into public fields and gives up the references it was
 * passed with Drop. A test sets the input fields before the event it provokes, then waits for a
 * counter or a list to change. No lock guards the fields, so they belong to one thread.
 */
#pragma once
// A client for the engine's tests: every handler the engine calls records
// what it was told (on TID_UI), the render handler keeps the last painted
// frame, and the view size, popup decision and popups' client are
// settable.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/object.h"

namespace engine_test {

using browser::cef::engine::Face;
using browser::cef::engine::InitFace;
using browser::cef::engine::OwnerOf;
using browser::cef::engine::RefCounted;
using browser::cef::engine::Share;
using browser::cef::engine::ToUtf8;

class TestClient : public RefCounted {
 public:
  TestClient() {
    InitFace(client_, this);
    // CEF's C interface expects a returned table to carry a reference for the caller, hence Share
    // and not a bare address.
    client_.s.get_life_span_handler = [](cef_client_t* self) { return Share(Me(self)->life_); };
    client_.s.get_load_handler = [](cef_client_t* self) { return Share(Me(self)->load_); };
    client_.s.get_render_handler = [](cef_client_t* self) { return Share(Me(self)->render_); };
    client_.s.get_request_handler = [](cef_client_t* self) { return Share(Me(self)->request_); };
    client_.s.get_display_handler = [](cef_client_t* self) { return Share(Me(self)->display_); };
    client_.s.get_context_menu_handler = [](cef_client_t* self) { return Share(Me(self)->menu_); };
    // Flattens a message to one line that a test can compare: "ping" with the string "a" and the
    // integer 3 becomes "ping:[a][3]". An argument of another type adds nothing, not even empty
    // brackets.
    client_.s.on_process_message_received = [](cef_client_t* self, cef_browser_t* b, cef_frame_t* f,
                                               cef_process_id_t, cef_process_message_t* m) -> int {
      Drop(b);
      Drop(f);
      cef_string_userfree_t name = m->get_name(m);
      std::string text = ToUtf8(name) + ":";
      // The name came as a userfree string, which the receiver must free once it is copied; the
      // string arguments below follow the same rule.
      cef_string_userfree_free(name);
      cef_list_value_t* args = m->get_argument_list(m);
      for (size_t i = 0; i < args->get_size(args); ++i) {
        if (args->get_type(args, i) == VTYPE_STRING) {
          cef_string_userfree_t s = args->get_string(args, i);
          text += "[" + ToUtf8(s) + "]";
          cef_string_userfree_free(s);
        } else if (args->get_type(args, i) == VTYPE_INT) {
          text += "[" + std::to_string(args->get_int(args, i)) + "]";
        }
      }
      Drop(args);
      Drop(m);
      Me(self)->messages.push_back(text);
      return 1;
    };

    InitFace(life_, this);
    life_.s.on_after_created = [](cef_life_span_handler_t* self, cef_browser_t* b) {
      Me(self)->after_created++;
      Drop(b);
    };
    life_.s.on_before_close = [](cef_life_span_handler_t* self, cef_browser_t* b) {
      Me(self)->before_close++;
      Drop(b);
    };
    // The features are copied because the engine's pointer is only good for this call. Returning 1
    // stops the popup, 0 lets it open.
    life_.s.on_before_popup = [](cef_life_span_handler_t* self, cef_browser_t* b, cef_frame_t* f,
                                 const cef_string_t* url, const cef_string_t*, cef_window_open_disposition_t,
                                 int gesture, const cef_popup_features_t* features, cef_window_info_t*,
                                 cef_client_t** client, cef_browser_settings_t*, cef_dictionary_value_t**,
                                 int*) -> int {
      TestClient* me = Me(self);
      me->popup_url = ToUtf8(url);
      me->popup_features = *features;
      me->popup_gesture = gesture;
      me->popups++;
      Drop(b);
      Drop(f);
      // The client given was taken over; the same one stays the popup's
      // unless the test gives the popup a client of its own.
      Drop(*client);
      // The function must supply the reference that goes into *client, since the one that was
      // there has just been released. It is called for a blocked popup too.
      if (me->popup_client) *client = me->popup_client(*features);
      return me->block_popups ? 1 : 0;
    };

    InitFace(load_, this);
    load_.s.on_loading_state_change = [](cef_load_handler_t* self, cef_browser_t* b, int loading, int, int) {
      // CEF reports loading as 0 when a load ends in any way, so this counts failed and stopped
      // loads as well as good ones.
      if (!loading) Me(self)->loads_finished++;
      Drop(b);
    };
    load_.s.on_load_start = [](cef_load_handler_t*, cef_browser_t* b, cef_frame_t* f, cef_transition_type_t) {
      Drop(b);
      Drop(f);
    };
    load_.s.on_load_end = [](cef_load_handler_t* self, cef_browser_t* b, cef_frame_t* f, int status) {
      // Frames inside the page end their loads here too; without the check an iframe's status
      // could replace the page's own.
      if (f->is_main(f)) Me(self)->last_status = status;
      Drop(b);
      Drop(f);
    };
    load_.s.on_load_error = [](cef_load_handler_t* self, cef_browser_t* b, cef_frame_t* f, cef_errorcode_t code,
                               const cef_string_t*, const cef_string_t* url) {
      // The codes pile up, while failed_url holds just the URL of the latest failure.
      Me(self)->load_errors.push_back(code);
      Me(self)->failed_url = ToUtf8(url);
      Drop(b);
      Drop(f);
    };

    InitFace(render_, this);
    // The size is read at each call, so a test can change width and height and the next query
    // reports the new view.
    render_.s.get_view_rect = [](cef_render_handler_t* self, cef_browser_t* b, cef_rect_t* rect) {
      *rect = {0, 0, Me(self)->width, Me(self)->height};
      Drop(b);
    };
    // The element type is not looked at: the paint of a popup widget replaces the kept frame just
    // as one of the view does.
    render_.s.on_paint = [](cef_render_handler_t* self, cef_browser_t* b, cef_paint_element_type_t, size_t count,
                            const cef_rect_t* rects, const void* buffer, int w, int h) {
      TestClient* me = Me(self);
      me->paint_width = w;
      me->paint_height = h;
      // Keeps the first dirty rectangle alone, or an empty one when the engine lists none.
      me->paint_rects = count ? rects[0] : cef_rect_t{};
      // The engine's buffer may be reused after the call, so the whole frame is copied: 320 by 200
      // pixels at 4 bytes make 256000 bytes. Widening w first keeps the product out of int.
      me->pixels.assign(static_cast<const unsigned char*>(buffer),
                        static_cast<const unsigned char*>(buffer) + static_cast<size_t>(w) * h * 4);
      me->paints++;
      Drop(b);
    };

    InitFace(request_, this);
    request_.s.on_render_process_terminated = [](cef_request_handler_t* self, cef_browser_t* b,
                                                 cef_termination_status_t status) {
      Me(self)->terminations.push_back(status);
      Drop(b);
    };
    // The setting picks one of three paths: kRefuse returns 0, kAllow calls cont and returns 1,
    // kDrop returns 1 with no answer given. The cont call has to come before Drop, which gives up
    // the callback.
    request_.s.on_certificate_error = [](cef_request_handler_t* self, cef_browser_t* b, cef_errorcode_t error,
                                         const cef_string_t* url, cef_sslinfo_t* info, cef_callback_t* callback) -> int {
      TestClient* me = Me(self);
      me->certificate_errors.push_back(error);
      me->certificate_url = ToUtf8(url);
      Drop(b);
      Drop(info);
      if (me->certificates == Certificates::kAllow) callback->cont(callback);
      Drop(callback);
      return me->certificates == Certificates::kRefuse ? 0 : 1;
    };

    InitFace(display_, this);
    display_.s.on_title_change = [](cef_display_handler_t* self, cef_browser_t* b, const cef_string_t* title) {
      Me(self)->title = ToUtf8(title);
      Drop(b);
    };
    display_.s.on_cursor_change = [](cef_display_handler_t* self, cef_browser_t* b, cef_cursor_handle_t,
                                     cef_cursor_type_t type, const cef_cursor_info_t* info) -> int {
      Me(self)->cursors.push_back(type);
      if (info) {
        // This copies the struct but not the image behind its buffer pointer, which is the
        // engine's. The first pixel is therefore read here, and a test must not follow
        // cursor_info.buffer later. A change without info leaves the earlier values standing.
        Me(self)->cursor_info = *info;
        Me(self)->cursor_first_pixel = info->buffer ? *static_cast<const uint32_t*>(info->buffer) : 0;
      }
      Drop(b);
      return Me(self)->keep_cursor ? 1 : 0;
    };

    InitFace(menu_, this);
    // Adds to the engine's own menu model, then either cancels and returns 1, which claims the
    // menu, or returns 0 and leaves the showing of it to the engine.
    menu_.s.run_context_menu = [](cef_context_menu_handler_t* self, cef_browser_t* b, cef_frame_t* f,
                                  cef_context_menu_params_t* params, cef_menu_model_t* model,
                                  cef_run_context_menu_callback_t* callback) -> int {
      TestClient* me = Me(self);
      me->menus.push_back({params->get_xcoord(params), params->get_ycoord(params)});
      cef_string_t label{};
      // The 9 is the byte length of the text. The conversion allocates, so the label is cleared
      // after add_item has used it.
      cef_string_from_utf8("Test item", 9, &label);
      model->add_separator(model);
      model->add_item(model, kMenuItem, &label);
      cef_string_clear(&label);
      if (me->cancel_menus) callback->cancel(callback);
      Drop(b);
      Drop(f);
      Drop(params);
      Drop(model);
      Drop(callback);
      return me->cancel_menus ? 1 : 0;
    };
    // Returning 1 marks the command as handled, so the engine does not carry out a default action
    // for it.
    menu_.s.on_context_menu_command = [](cef_context_menu_handler_t* self, cef_browser_t* b, cef_frame_t* f,
                                         cef_context_menu_params_t* params, int id, cef_event_flags_t) -> int {
      Me(self)->menu_commands.push_back(id);
      Drop(b);
      Drop(f);
      Drop(params);
      return 1;
    };
    menu_.s.on_context_menu_dismissed = [](cef_context_menu_handler_t* self, cef_browser_t* b, cef_frame_t* f) {
      Me(self)->menus_dismissed++;
      Drop(b);
      Drop(f);
    };
  }

  // Each call makes a further reference for the receiver. The one from creating the object stays
  // with the test, which ends it with Release.
  cef_client_t* Get() { return Share(client_); }

  // BGRA at (x, y) of the last paint.
  uint32_t PixelAt(int x, int y) const {
    // A point outside the frame gives 0, as does any point before the first paint, when both sizes
    // are still 0. A fully transparent black pixel reads the same.
    if (x < 0 || y < 0 || x >= paint_width || y >= paint_height) return 0;
    // Rows follow each other without padding: in a frame 320 wide, (2, 1) starts at byte (320 + 2)
    // * 4 = 1288.
    const unsigned char* p = &pixels[(static_cast<size_t>(y) * paint_width + x) * 4];
    // The bytes 10 20 30 FF give 0xFF302010. Alpha is made unsigned before its shift because 0x80
    // and above would reach the sign bit of an int.
    return static_cast<uint32_t>(p[0]) | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
  }

  int width = 320;
  int height = 200;
  // What certificate errors are answered: 0 (cancel), cont, or nothing yet
  // (the callback dropped unanswered).
  enum class Certificates { kRefuse, kAllow, kDrop };
  Certificates certificates = Certificates::kRefuse;
  std::vector<cef_errorcode_t> certificate_errors;
  std::string certificate_url;
  // Cursor changes; keep_cursor answers them as handled.
  bool keep_cursor = false;
  std::vector<cef_cursor_type_t> cursors;
  cef_cursor_info_t cursor_info{};  // of the last image cursor, with its first pixel (BGRA)
  uint32_t cursor_first_pixel = 0;
  // Context menus: the points asked for, the item added to each menu, and
  // whether the handler refuses the menu itself.
  static constexpr int kMenuItem = MENU_ID_USER_FIRST + 1;
  bool cancel_menus = false;
  std::vector<cef_point_t> menus;
  std::vector<int> menu_commands;
  int menus_dismissed = 0;
  bool block_popups = false;
  // When set, the client of every popup (one reference for the engine).
  std::function<cef_client_t*(const cef_popup_features_t&)> popup_client;
  int after_created = 0;
  int before_close = 0;
  int loads_finished = 0;
  int last_status = 0;
  int popups = 0;
  int popup_gesture = 0;
  std::string popup_url;
  cef_popup_features_t popup_features{};
  std::vector<int> load_errors;
  std::string failed_url;
  std::vector<cef_termination_status_t> terminations;
  std::vector<std::string> messages;
  std::string title;
  int paints = 0;
  int paint_width = 0;
  int paint_height = 0;
  cef_rect_t paint_rects{};
  std::vector<unsigned char> pixels;

 private:
  // Works for each of the tables below, as InitFace has tied them all to this object.
  template <typename T>
  static TestClient* Me(T* s) {
    return OwnerOf<TestClient>(s);
  }
  // Accepts null, and fits any CEF struct, since these begin with a base that holds release.
  template <typename T>
  static void Drop(T* o) {
    if (o) o->base.release(&o->base);
  }

  Face<cef_client_t> client_;
  Face<cef_life_span_handler_t> life_;
  Face<cef_load_handler_t> load_;
  Face<cef_render_handler_t> render_;
  Face<cef_request_handler_t> request_;
  Face<cef_display_handler_t> display_;
  Face<cef_context_menu_handler_t> menu_;
};

}  // namespace engine_test
