/* The engine's flat C interface: browsers, their hosts and frames, the
 * client with its handlers (life span, load, display, keyboard, context
 * menu, script dialogs, off-screen rendering, requests), and browser
 * creation. Browsers are windowless: pixels reach the render handler. */
#ifndef BROWSER_CEF_ENGINE_CEF_BROWSER_H_
#define BROWSER_CEF_ENGINE_CEF_BROWSER_H_

#include "browser/cef/engine/cef_base.h"
#include "browser/cef/engine/cef_request.h"
#include "browser/cef/engine/cef_v8.h"
#include "browser/cef/engine/cef_values.h"

#ifdef __cplusplus
extern "C" {
#endif

struct _cef_client_t;

/* Opaque in this engine: requests share one context; extra information is
 * not carried (null everywhere). */
typedef struct _cef_request_context_t cef_request_context_t;
typedef struct _cef_dictionary_value_t cef_dictionary_value_t;

/* A native event behind a key event (none in this engine). */
typedef void* cef_event_handle_t;
typedef void* cef_cursor_handle_t;

typedef struct _cef_window_info_t {
  cef_string_t window_name;
  cef_rect_t bounds;
  int hidden;
  /* Handed back as given; the engine has no native views. */
  cef_window_handle_t parent_view;
  /* Must be 1: windowed browsers are not available. */
  int windowless_rendering_enabled;
  int shared_texture_enabled;
  int external_begin_frame_enabled;
  cef_window_handle_t view;
} cef_window_info_t;

typedef struct _cef_browser_settings_t {
  size_t size;
  /* Frames per second of off-screen painting (1-60; 0: 30). */
  int windowless_frame_rate;
  cef_string_t standard_font_family;
  cef_string_t fixed_font_family;
  cef_string_t serif_font_family;
  cef_string_t sans_serif_font_family;
  int default_font_size;
  int default_fixed_font_size;
  int minimum_font_size;
  cef_string_t default_encoding;
  cef_state_t remote_fonts;
  cef_state_t javascript;
  cef_state_t javascript_close_windows;
  cef_state_t javascript_access_clipboard;
  cef_state_t javascript_dom_paste;
  cef_state_t image_loading;
  cef_state_t image_shrink_standalone_to_fit;
  cef_state_t text_area_resize;
  cef_state_t tab_to_links;
  cef_state_t local_storage;
  cef_state_t databases;
  cef_state_t webgl;
  /* ARGB; 0: white. */
  uint32_t background_color;
  cef_string_t accept_language_list;
} cef_browser_settings_t;

/* Not carried: certificate errors come with null ssl_info. */
typedef struct _cef_sslinfo_t {
  cef_base_ref_counted_t base;
  /* cef_cert_status bits (0 when unknown). */
  int(CEF_CALLBACK* get_cert_status)(struct _cef_sslinfo_t* self);
} cef_sslinfo_t;

typedef struct _cef_frame_t {
  cef_base_ref_counted_t base;
  int(CEF_CALLBACK* is_valid)(struct _cef_frame_t* self);
  void(CEF_CALLBACK* undo)(struct _cef_frame_t* self);
  void(CEF_CALLBACK* redo)(struct _cef_frame_t* self);
  void(CEF_CALLBACK* cut)(struct _cef_frame_t* self);
  void(CEF_CALLBACK* copy)(struct _cef_frame_t* self);
  void(CEF_CALLBACK* paste)(struct _cef_frame_t* self);
  void(CEF_CALLBACK* del)(struct _cef_frame_t* self);
  void(CEF_CALLBACK* select_all)(struct _cef_frame_t* self);
  void(CEF_CALLBACK* load_request)(struct _cef_frame_t* self,
                                   struct _cef_request_t* request);
  void(CEF_CALLBACK* load_url)(struct _cef_frame_t* self,
                               const cef_string_t* url);
  void(CEF_CALLBACK* execute_java_script)(struct _cef_frame_t* self,
                                          const cef_string_t* code,
                                          const cef_string_t* script_url,
                                          int start_line);
  int(CEF_CALLBACK* is_main)(struct _cef_frame_t* self);
  int(CEF_CALLBACK* is_focused)(struct _cef_frame_t* self);
  cef_string_userfree_t(CEF_CALLBACK* get_name)(struct _cef_frame_t* self);
  int64_t(CEF_CALLBACK* get_identifier)(struct _cef_frame_t* self);
  struct _cef_frame_t*(CEF_CALLBACK* get_parent)(struct _cef_frame_t* self);
  cef_string_userfree_t(CEF_CALLBACK* get_url)(struct _cef_frame_t* self);
  struct _cef_browser_t*(CEF_CALLBACK* get_browser)(struct _cef_frame_t* self);
  /* The page side of the frame (for the render-process handler's use). */
  struct _cef_v8context_t*(CEF_CALLBACK* get_v8context)(
      struct _cef_frame_t* self);
  /* A request of this frame's page; the client's calls arrive on TID_UI. */
  struct _cef_urlrequest_t*(CEF_CALLBACK* create_urlrequest)(
      struct _cef_frame_t* self, struct _cef_request_t* request,
      struct _cef_urlrequest_client_t* client);
  /* Takes over the message's reference. PID_RENDERER: the render-process
   * handler receives it on TID_RENDERER; PID_BROWSER: the client receives
   * it on TID_UI. */
  void(CEF_CALLBACK* send_process_message)(
      struct _cef_frame_t* self, cef_process_id_t target_process,
      struct _cef_process_message_t* message);
} cef_frame_t;

typedef struct _cef_browser_host_t cef_browser_host_t;

typedef struct _cef_browser_t {
  cef_base_ref_counted_t base;
  int(CEF_CALLBACK* is_valid)(struct _cef_browser_t* self);
  struct _cef_browser_host_t*(CEF_CALLBACK* get_host)(
      struct _cef_browser_t* self);
  int(CEF_CALLBACK* can_go_back)(struct _cef_browser_t* self);
  void(CEF_CALLBACK* go_back)(struct _cef_browser_t* self);
  int(CEF_CALLBACK* can_go_forward)(struct _cef_browser_t* self);
  void(CEF_CALLBACK* go_forward)(struct _cef_browser_t* self);
  int(CEF_CALLBACK* is_loading)(struct _cef_browser_t* self);
  void(CEF_CALLBACK* reload)(struct _cef_browser_t* self);
  void(CEF_CALLBACK* reload_ignore_cache)(struct _cef_browser_t* self);
  void(CEF_CALLBACK* stop_load)(struct _cef_browser_t* self);
  int(CEF_CALLBACK* get_identifier)(struct _cef_browser_t* self);
  int(CEF_CALLBACK* is_same)(struct _cef_browser_t* self,
                             struct _cef_browser_t* that);
  int(CEF_CALLBACK* is_popup)(struct _cef_browser_t* self);
  int(CEF_CALLBACK* has_document)(struct _cef_browser_t* self);
  struct _cef_frame_t*(CEF_CALLBACK* get_main_frame)(
      struct _cef_browser_t* self);
  struct _cef_frame_t*(CEF_CALLBACK* get_focused_frame)(
      struct _cef_browser_t* self);
  struct _cef_frame_t*(CEF_CALLBACK* get_frame_byident)(
      struct _cef_browser_t* self, int64_t identifier);
  size_t(CEF_CALLBACK* get_frame_count)(struct _cef_browser_t* self);
} cef_browser_t;

struct _cef_render_handler_t;

struct _cef_browser_host_t {
  cef_base_ref_counted_t base;
  struct _cef_browser_t*(CEF_CALLBACK* get_browser)(
      struct _cef_browser_host_t* self);
  /* force_close 0 lets the page's unload handlers run first. */
  void(CEF_CALLBACK* close_browser)(struct _cef_browser_host_t* self,
                                    int force_close);
  int(CEF_CALLBACK* try_close_browser)(struct _cef_browser_host_t* self);
  void(CEF_CALLBACK* set_focus)(struct _cef_browser_host_t* self, int focus);
  cef_window_handle_t(CEF_CALLBACK* get_window_handle)(
      struct _cef_browser_host_t* self);
  cef_window_handle_t(CEF_CALLBACK* get_opener_window_handle)(
      struct _cef_browser_host_t* self);
  int(CEF_CALLBACK* has_view)(struct _cef_browser_host_t* self);
  struct _cef_client_t*(CEF_CALLBACK* get_client)(
      struct _cef_browser_host_t* self);
  cef_request_context_t*(CEF_CALLBACK* get_request_context)(
      struct _cef_browser_host_t* self);
  double(CEF_CALLBACK* get_zoom_level)(struct _cef_browser_host_t* self);
  void(CEF_CALLBACK* set_zoom_level)(struct _cef_browser_host_t* self,
                                     double zoomLevel);
  /* Chromium's developer tools on this page in a window of their own
   * (developer builds only; elsewhere logged, no effect); inspect_element_at
   * (view coordinates, or null) selects the element there. */
  void(CEF_CALLBACK* show_dev_tools)(
      struct _cef_browser_host_t* self,
      const struct _cef_window_info_t* windowInfo,
      struct _cef_client_t* client,
      const struct _cef_browser_settings_t* settings,
      const cef_point_t* inspect_element_at);
  void(CEF_CALLBACK* close_dev_tools)(struct _cef_browser_host_t* self);
  int(CEF_CALLBACK* has_dev_tools)(struct _cef_browser_host_t* self);
  void(CEF_CALLBACK* set_mouse_cursor_change_disabled)(
      struct _cef_browser_host_t* self, int disabled);
  int(CEF_CALLBACK* is_mouse_cursor_change_disabled)(
      struct _cef_browser_host_t* self);
  int(CEF_CALLBACK* is_window_rendering_disabled)(
      struct _cef_browser_host_t* self);
  /* Asks the render handler for the view rectangle and screen again. */
  void(CEF_CALLBACK* was_resized)(struct _cef_browser_host_t* self);
  void(CEF_CALLBACK* was_hidden)(struct _cef_browser_host_t* self,
                                 int hidden);
  void(CEF_CALLBACK* notify_screen_info_changed)(
      struct _cef_browser_host_t* self);
  /* The next frame is painted whole. */
  void(CEF_CALLBACK* invalidate)(struct _cef_browser_host_t* self,
                                 cef_paint_element_type_t type);
  void(CEF_CALLBACK* send_key_event)(struct _cef_browser_host_t* self,
                                     const cef_key_event_t* event);
  void(CEF_CALLBACK* send_mouse_click_event)(struct _cef_browser_host_t* self,
                                             const cef_mouse_event_t* event,
                                             cef_mouse_button_type_t type,
                                             int mouseUp, int clickCount);
  void(CEF_CALLBACK* send_mouse_move_event)(struct _cef_browser_host_t* self,
                                            const cef_mouse_event_t* event,
                                            int mouseLeave);
  void(CEF_CALLBACK* send_mouse_wheel_event)(struct _cef_browser_host_t* self,
                                             const cef_mouse_event_t* event,
                                             int deltaX, int deltaY);
  void(CEF_CALLBACK* send_capture_lost_event)(struct _cef_browser_host_t* self);
  void(CEF_CALLBACK* notify_move_or_resize_started)(
      struct _cef_browser_host_t* self);
  int(CEF_CALLBACK* get_windowless_frame_rate)(
      struct _cef_browser_host_t* self);
  void(CEF_CALLBACK* set_windowless_frame_rate)(
      struct _cef_browser_host_t* self, int frame_rate);
};

/* ---- Client handlers. Every callback arrives on TID_UI. */

typedef struct _cef_life_span_handler_t {
  cef_base_ref_counted_t base;
  /* Return 1 to block the popup. windowInfo, client and settings may be
   * changed for the popup's browser. */
  int(CEF_CALLBACK* on_before_popup)(
      struct _cef_life_span_handler_t* self, struct _cef_browser_t* browser,
      struct _cef_frame_t* frame, const cef_string_t* target_url,
      const cef_string_t* target_frame_name,
      cef_window_open_disposition_t target_disposition, int user_gesture,
      const cef_popup_features_t* popupFeatures,
      struct _cef_window_info_t* windowInfo, struct _cef_client_t** client,
      struct _cef_browser_settings_t* settings,
      cef_dictionary_value_t** extra_info, int* no_javascript_access);
  void(CEF_CALLBACK* on_after_created)(struct _cef_life_span_handler_t* self,
                                       struct _cef_browser_t* browser);
  int(CEF_CALLBACK* do_close)(struct _cef_life_span_handler_t* self,
                              struct _cef_browser_t* browser);
  void(CEF_CALLBACK* on_before_close)(struct _cef_life_span_handler_t* self,
                                      struct _cef_browser_t* browser);
} cef_life_span_handler_t;

typedef struct _cef_load_handler_t {
  cef_base_ref_counted_t base;
  void(CEF_CALLBACK* on_loading_state_change)(
      struct _cef_load_handler_t* self, struct _cef_browser_t* browser,
      int isLoading, int canGoBack, int canGoForward);
  void(CEF_CALLBACK* on_load_start)(struct _cef_load_handler_t* self,
                                    struct _cef_browser_t* browser,
                                    struct _cef_frame_t* frame,
                                    cef_transition_type_t transition_type);
  void(CEF_CALLBACK* on_load_end)(struct _cef_load_handler_t* self,
                                  struct _cef_browser_t* browser,
                                  struct _cef_frame_t* frame,
                                  int httpStatusCode);
  void(CEF_CALLBACK* on_load_error)(struct _cef_load_handler_t* self,
                                    struct _cef_browser_t* browser,
                                    struct _cef_frame_t* frame,
                                    cef_errorcode_t errorCode,
                                    const cef_string_t* errorText,
                                    const cef_string_t* failedUrl);
} cef_load_handler_t;

typedef struct _cef_cursor_info_t {
  cef_point_t hotspot;
  float image_scale_factor;
  void* buffer;
  cef_size_t size;
} cef_cursor_info_t;

typedef struct _cef_display_handler_t {
  cef_base_ref_counted_t base;
  void(CEF_CALLBACK* on_address_change)(struct _cef_display_handler_t* self,
                                        struct _cef_browser_t* browser,
                                        struct _cef_frame_t* frame,
                                        const cef_string_t* url);
  void(CEF_CALLBACK* on_title_change)(struct _cef_display_handler_t* self,
                                      struct _cef_browser_t* browser,
                                      const cef_string_t* title);
  void(CEF_CALLBACK* on_favicon_urlchange)(struct _cef_display_handler_t* self,
                                           struct _cef_browser_t* browser,
                                           cef_string_list_t icon_urls);
  /* Return 1 to keep the message out of the engine's log. */
  int(CEF_CALLBACK* on_console_message)(struct _cef_display_handler_t* self,
                                        struct _cef_browser_t* browser,
                                        cef_log_severity_t level,
                                        const cef_string_t* message,
                                        const cef_string_t* source, int line);
  /* The page's cursor changed; return 1 to keep the window's cursor as it
   * is, 0 to have the engine set it (native cursors by name). */
  int(CEF_CALLBACK* on_cursor_change)(
      struct _cef_display_handler_t* self, struct _cef_browser_t* browser,
      cef_cursor_handle_t cursor, cef_cursor_type_t type,
      const cef_cursor_info_t* custom_cursor_info);
} cef_display_handler_t;

typedef struct _cef_keyboard_handler_t {
  cef_base_ref_counted_t base;
  /* Called before a key event reaches the page; return 1 to keep it from
   * the page. */
  int(CEF_CALLBACK* on_pre_key_event)(struct _cef_keyboard_handler_t* self,
                                      struct _cef_browser_t* browser,
                                      const cef_key_event_t* event,
                                      cef_event_handle_t os_event,
                                      int* is_keyboard_shortcut);
  /* Called after the page saw the key event. */
  int(CEF_CALLBACK* on_key_event)(struct _cef_keyboard_handler_t* self,
                                  struct _cef_browser_t* browser,
                                  const cef_key_event_t* event,
                                  cef_event_handle_t os_event);
} cef_keyboard_handler_t;

typedef struct _cef_menu_model_t {
  cef_base_ref_counted_t base;
  int(CEF_CALLBACK* clear)(struct _cef_menu_model_t* self);
  size_t(CEF_CALLBACK* get_count)(struct _cef_menu_model_t* self);
  int(CEF_CALLBACK* add_separator)(struct _cef_menu_model_t* self);
  int(CEF_CALLBACK* add_item)(struct _cef_menu_model_t* self, int command_id,
                              const cef_string_t* label);
  int(CEF_CALLBACK* get_command_id_at)(struct _cef_menu_model_t* self,
                                       size_t index);
} cef_menu_model_t;

typedef struct _cef_context_menu_params_t {
  cef_base_ref_counted_t base;
  int(CEF_CALLBACK* get_xcoord)(struct _cef_context_menu_params_t* self);
  int(CEF_CALLBACK* get_ycoord)(struct _cef_context_menu_params_t* self);
} cef_context_menu_params_t;

typedef struct _cef_run_context_menu_callback_t {
  cef_base_ref_counted_t base;
  void(CEF_CALLBACK* cont)(struct _cef_run_context_menu_callback_t* self,
                           int command_id, cef_event_flags_t event_flags);
  void(CEF_CALLBACK* cancel)(struct _cef_run_context_menu_callback_t* self);
} cef_run_context_menu_callback_t;

/* A context menu the page lets happen (its contextmenu event not
 * cancelled): on_before_context_menu, then run_context_menu; when that
 * answers 0 the engine shows the model's items itself, and the chosen one
 * reaches on_context_menu_command. The engine adds no items of its own. */
typedef struct _cef_context_menu_handler_t {
  cef_base_ref_counted_t base;
  void(CEF_CALLBACK* on_before_context_menu)(
      struct _cef_context_menu_handler_t* self, struct _cef_browser_t* browser,
      struct _cef_frame_t* frame, struct _cef_context_menu_params_t* params,
      struct _cef_menu_model_t* model);
  int(CEF_CALLBACK* run_context_menu)(
      struct _cef_context_menu_handler_t* self, struct _cef_browser_t* browser,
      struct _cef_frame_t* frame, struct _cef_context_menu_params_t* params,
      struct _cef_menu_model_t* model,
      struct _cef_run_context_menu_callback_t* callback);
  int(CEF_CALLBACK* on_context_menu_command)(
      struct _cef_context_menu_handler_t* self, struct _cef_browser_t* browser,
      struct _cef_frame_t* frame, struct _cef_context_menu_params_t* params,
      int command_id, cef_event_flags_t event_flags);
  void(CEF_CALLBACK* on_context_menu_dismissed)(
      struct _cef_context_menu_handler_t* self, struct _cef_browser_t* browser,
      struct _cef_frame_t* frame);
} cef_context_menu_handler_t;

typedef struct _cef_jsdialog_callback_t {
  cef_base_ref_counted_t base;
  void(CEF_CALLBACK* cont)(struct _cef_jsdialog_callback_t* self, int success,
                           const cef_string_t* user_input);
} cef_jsdialog_callback_t;

typedef struct _cef_jsdialog_handler_t {
  cef_base_ref_counted_t base;
  /* Return 1 to answer (now or later) through callback; 0 with
   * *suppress_message 1 answers as cancelled at once; 0 otherwise takes the
   * engine's default (dismissed). */
  int(CEF_CALLBACK* on_jsdialog)(
      struct _cef_jsdialog_handler_t* self, struct _cef_browser_t* browser,
      const cef_string_t* origin_url, cef_jsdialog_type_t dialog_type,
      const cef_string_t* message_text,
      const cef_string_t* default_prompt_text,
      struct _cef_jsdialog_callback_t* callback, int* suppress_message);
  int(CEF_CALLBACK* on_before_unload_dialog)(
      struct _cef_jsdialog_handler_t* self, struct _cef_browser_t* browser,
      const cef_string_t* message_text, int is_reload,
      struct _cef_jsdialog_callback_t* callback);
  void(CEF_CALLBACK* on_reset_dialog_state)(
      struct _cef_jsdialog_handler_t* self, struct _cef_browser_t* browser);
  void(CEF_CALLBACK* on_dialog_closed)(struct _cef_jsdialog_handler_t* self,
                                       struct _cef_browser_t* browser);
} cef_jsdialog_handler_t;

typedef struct _cef_render_handler_t {
  cef_base_ref_counted_t base;
  int(CEF_CALLBACK* get_root_screen_rect)(struct _cef_render_handler_t* self,
                                          struct _cef_browser_t* browser,
                                          cef_rect_t* rect);
  /* The view's size in logical pixels (the page's viewport). */
  void(CEF_CALLBACK* get_view_rect)(struct _cef_render_handler_t* self,
                                    struct _cef_browser_t* browser,
                                    cef_rect_t* rect);
  int(CEF_CALLBACK* get_screen_point)(struct _cef_render_handler_t* self,
                                      struct _cef_browser_t* browser,
                                      int viewX, int viewY, int* screenX,
                                      int* screenY);
  /* Return 1 when screen_info was filled (its device_scale_factor sets the
   * device pixels per logical pixel of the frames). */
  int(CEF_CALLBACK* get_screen_info)(struct _cef_render_handler_t* self,
                                     struct _cef_browser_t* browser,
                                     cef_screen_info_t* screen_info);
  void(CEF_CALLBACK* on_popup_show)(struct _cef_render_handler_t* self,
                                    struct _cef_browser_t* browser, int show);
  void(CEF_CALLBACK* on_popup_size)(struct _cef_render_handler_t* self,
                                    struct _cef_browser_t* browser,
                                    const cef_rect_t* rect);
  /* buffer: width x height pixels, BGRA, premultiplied alpha, rows
   * top-down without padding; valid only during the call. */
  void(CEF_CALLBACK* on_paint)(struct _cef_render_handler_t* self,
                               struct _cef_browser_t* browser,
                               cef_paint_element_type_t type,
                               size_t dirtyRectsCount,
                               cef_rect_t const* dirtyRects, const void* buffer,
                               int width, int height);
} cef_render_handler_t;

typedef struct _cef_resource_request_handler_t {
  cef_base_ref_counted_t base;
  /* May change the request (URL, headers); RV_CANCEL fails it with
   * ERR_ABORTED, RV_CONTINUE_ASYNC answers through callback. */
  cef_return_value_t(CEF_CALLBACK* on_before_resource_load)(
      struct _cef_resource_request_handler_t* self,
      struct _cef_browser_t* browser, struct _cef_frame_t* frame,
      struct _cef_request_t* request, struct _cef_callback_t* callback);
  struct _cef_resource_handler_t*(CEF_CALLBACK* get_resource_handler)(
      struct _cef_resource_request_handler_t* self,
      struct _cef_browser_t* browser, struct _cef_frame_t* frame,
      struct _cef_request_t* request);
  void(CEF_CALLBACK* on_resource_redirect)(
      struct _cef_resource_request_handler_t* self,
      struct _cef_browser_t* browser, struct _cef_frame_t* frame,
      struct _cef_request_t* request, struct _cef_response_t* response,
      cef_string_t* new_url);
  int(CEF_CALLBACK* on_resource_response)(
      struct _cef_resource_request_handler_t* self,
      struct _cef_browser_t* browser, struct _cef_frame_t* frame,
      struct _cef_request_t* request, struct _cef_response_t* response);
  void(CEF_CALLBACK* on_resource_load_complete)(
      struct _cef_resource_request_handler_t* self,
      struct _cef_browser_t* browser, struct _cef_frame_t* frame,
      struct _cef_request_t* request, struct _cef_response_t* response,
      cef_urlrequest_status_t status, int64_t received_content_length);
} cef_resource_request_handler_t;

typedef struct _cef_request_handler_t {
  cef_base_ref_counted_t base;
  int(CEF_CALLBACK* on_before_browse)(struct _cef_request_handler_t* self,
                                      struct _cef_browser_t* browser,
                                      struct _cef_frame_t* frame,
                                      struct _cef_request_t* request,
                                      int user_gesture, int is_redirect);
  struct _cef_resource_request_handler_t*(
      CEF_CALLBACK* get_resource_request_handler)(
      struct _cef_request_handler_t* self, struct _cef_browser_t* browser,
      struct _cef_frame_t* frame, struct _cef_request_t* request,
      int is_navigation, int is_download,
      const cef_string_t* request_initiator, int* disable_default_handling);
  /* Return 1 and answer through callback (now or later); 0 cancels. */
  int(CEF_CALLBACK* get_auth_credentials)(
      struct _cef_request_handler_t* self, struct _cef_browser_t* browser,
      const cef_string_t* origin_url, int isProxy, const cef_string_t* host,
      int port, const cef_string_t* realm, const cef_string_t* scheme,
      struct _cef_auth_callback_t* callback);
  /* A page's request met a certificate error: return 1 and answer through
   * callback (cont lets it go on, cancel fails it); 0 cancels it. */
  int(CEF_CALLBACK* on_certificate_error)(
      struct _cef_request_handler_t* self, struct _cef_browser_t* browser,
      cef_errorcode_t cert_error, const cef_string_t* request_url,
      struct _cef_sslinfo_t* ssl_info, struct _cef_callback_t* callback);
  void(CEF_CALLBACK* on_render_process_terminated)(
      struct _cef_request_handler_t* self, struct _cef_browser_t* browser,
      cef_termination_status_t status);
} cef_request_handler_t;

typedef struct _cef_client_t {
  cef_base_ref_counted_t base;
  struct _cef_context_menu_handler_t*(CEF_CALLBACK* get_context_menu_handler)(
      struct _cef_client_t* self);
  struct _cef_display_handler_t*(CEF_CALLBACK* get_display_handler)(
      struct _cef_client_t* self);
  struct _cef_jsdialog_handler_t*(CEF_CALLBACK* get_jsdialog_handler)(
      struct _cef_client_t* self);
  struct _cef_keyboard_handler_t*(CEF_CALLBACK* get_keyboard_handler)(
      struct _cef_client_t* self);
  struct _cef_life_span_handler_t*(CEF_CALLBACK* get_life_span_handler)(
      struct _cef_client_t* self);
  struct _cef_load_handler_t*(CEF_CALLBACK* get_load_handler)(
      struct _cef_client_t* self);
  struct _cef_render_handler_t*(CEF_CALLBACK* get_render_handler)(
      struct _cef_client_t* self);
  struct _cef_request_handler_t*(CEF_CALLBACK* get_request_handler)(
      struct _cef_client_t* self);
  /* A message sent to PID_BROWSER; return 1 when handled. */
  int(CEF_CALLBACK* on_process_message_received)(
      struct _cef_client_t* self, struct _cef_browser_t* browser,
      struct _cef_frame_t* frame, cef_process_id_t source_process,
      struct _cef_process_message_t* message);
} cef_client_t;

/* Creates a windowless browser on TID_UI and returns it once its page
 * exists (one reference for the caller), or null. url is loaded after the
 * extensions are installed. The client's getters are called whenever a
 * handler is needed. */
cef_browser_t* cef_browser_host_create_browser_sync(
    const cef_window_info_t* windowInfo, struct _cef_client_t* client,
    const cef_string_t* url, const cef_browser_settings_t* settings,
    cef_dictionary_value_t* extra_info,
    cef_request_context_t* request_context);

#ifdef __cplusplus
}
#endif

#endif  /* BROWSER_CEF_ENGINE_CEF_BROWSER_H_ */
