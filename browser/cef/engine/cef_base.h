/* The engine's flat C interface, part one: the reference-counted base that
 * opens every engine object, UTF-16 strings with their lists and maps, the
 * enumerations and the plain value structures shared by the other parts.
 * Everything here is C-compatible, so engine objects can be built in C or
 * C++ alike.
 *
 * References: an object passed to a function or callback carries one
 * reference that the receiver takes over (and releases when done); an
 * object returned carries one reference for the caller. self carries none.
 * Strings passed in stay the caller's; a userfree string returned is the
 * caller's to free. */
#ifndef BROWSER_CEF_ENGINE_CEF_BASE_H_
#define BROWSER_CEF_ENGINE_CEF_BASE_H_

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define CEF_CALLBACK

/* Objects declared in one part and used in another. */
struct _cef_app_t;
struct _cef_auth_callback_t;
struct _cef_browser_host_t;
struct _cef_browser_t;
struct _cef_callback_t;
struct _cef_client_t;
struct _cef_command_line_t;
struct _cef_dictionary_value_t;
struct _cef_frame_t;
struct _cef_list_value_t;
struct _cef_post_data_element_t;
struct _cef_post_data_t;
struct _cef_process_message_t;
struct _cef_request_context_t;
struct _cef_request_t;
struct _cef_response_t;
struct _cef_urlrequest_client_t;
struct _cef_urlrequest_t;
struct _cef_v8context_t;
struct _cef_v8value_t;

/* ---- Reference-counted base: the first member of every engine object. */
typedef struct _cef_base_ref_counted_t {
  /* Size of the whole structure that this base opens. */
  size_t size;
  void(CEF_CALLBACK* add_ref)(struct _cef_base_ref_counted_t* self);
  /* Returns 1 when this released the last reference. */
  int(CEF_CALLBACK* release)(struct _cef_base_ref_counted_t* self);
  int(CEF_CALLBACK* has_one_ref)(struct _cef_base_ref_counted_t* self);
  int(CEF_CALLBACK* has_at_least_one_ref)(struct _cef_base_ref_counted_t* self);
} cef_base_ref_counted_t;

/* ---- Strings. The engine's string is UTF-16; dtor frees str (null when
 * the string does not own its characters). */
typedef char16_t cef_char16_t;

typedef struct _cef_string_utf16_t {
  cef_char16_t* str;
  size_t length;
  void (*dtor)(cef_char16_t* str);
} cef_string_utf16_t;

typedef struct _cef_string_utf8_t {
  char* str;
  size_t length;
  void (*dtor)(char* str);
} cef_string_utf8_t;

typedef cef_string_utf16_t cef_string_t;
/* A string the engine allocated for the caller: free it with
 * cef_string_userfree_utf16_free (a null one is an empty string). */
typedef cef_string_utf16_t* cef_string_userfree_utf16_t;
typedef cef_string_userfree_utf16_t cef_string_userfree_t;

/* copy 0 makes output refer to src (output must not outlive it). All
 * return 1 on success, 0 on failure (invalid input leaves output empty). */
int cef_string_utf16_set(const cef_char16_t* src, size_t src_len,
                         cef_string_utf16_t* output, int copy);
int cef_string_utf8_set(const char* src, size_t src_len,
                        cef_string_utf8_t* output, int copy);
void cef_string_utf16_clear(cef_string_utf16_t* str);
void cef_string_utf8_clear(cef_string_utf8_t* str);
int cef_string_utf16_cmp(const cef_string_utf16_t* str1,
                         const cef_string_utf16_t* str2);
int cef_string_utf8_to_utf16(const char* src, size_t src_len,
                             cef_string_utf16_t* output);
int cef_string_utf16_to_utf8(const cef_char16_t* src, size_t src_len,
                             cef_string_utf8_t* output);
int cef_string_ascii_to_utf16(const char* src, size_t src_len,
                              cef_string_utf16_t* output);
cef_string_userfree_utf16_t cef_string_userfree_utf16_alloc(void);
void cef_string_userfree_utf16_free(cef_string_userfree_utf16_t str);

/* The usual string type's short names. */
static inline int cef_string_set(const cef_char16_t* src, size_t src_len,
                                 cef_string_t* output, int copy) {
  return cef_string_utf16_set(src, src_len, output, copy);
}
static inline void cef_string_clear(cef_string_t* str) {
  cef_string_utf16_clear(str);
}
static inline int cef_string_cmp(const cef_string_t* a, const cef_string_t* b) {
  return cef_string_utf16_cmp(a, b);
}
static inline int cef_string_from_utf8(const char* src, size_t src_len,
                                       cef_string_t* output) {
  return cef_string_utf8_to_utf16(src, src_len, output);
}
static inline int cef_string_to_utf8(const cef_char16_t* src, size_t src_len,
                                     cef_string_utf8_t* output) {
  return cef_string_utf16_to_utf8(src, src_len, output);
}
static inline int cef_string_from_ascii(const char* src, size_t src_len,
                                        cef_string_t* output) {
  return cef_string_ascii_to_utf16(src, src_len, output);
}
static inline cef_string_userfree_t cef_string_userfree_alloc(void) {
  return cef_string_userfree_utf16_alloc();
}
static inline void cef_string_userfree_free(cef_string_userfree_t str) {
  cef_string_userfree_utf16_free(str);
}

/* String list: an ordered list of strings (copies). */
typedef struct _cef_string_list_opaque* cef_string_list_t;
cef_string_list_t cef_string_list_alloc(void);
size_t cef_string_list_size(cef_string_list_t list);
/* Copies element index into value; 0 when index is out of range. */
int cef_string_list_value(cef_string_list_t list, size_t index,
                          cef_string_t* value);
void cef_string_list_append(cef_string_list_t list, const cef_string_t* value);
void cef_string_list_clear(cef_string_list_t list);
void cef_string_list_free(cef_string_list_t list);
cef_string_list_t cef_string_list_copy(cef_string_list_t list);

/* String map: key to value, keys unique, in insertion order. */
typedef struct _cef_string_map_opaque* cef_string_map_t;
cef_string_map_t cef_string_map_alloc(void);
size_t cef_string_map_size(cef_string_map_t map);
int cef_string_map_find(cef_string_map_t map, const cef_string_t* key,
                        cef_string_t* value);
int cef_string_map_key(cef_string_map_t map, size_t index, cef_string_t* key);
int cef_string_map_value(cef_string_map_t map, size_t index,
                         cef_string_t* value);
/* 0 when the key is already there. */
int cef_string_map_append(cef_string_map_t map, const cef_string_t* key,
                          const cef_string_t* value);
void cef_string_map_clear(cef_string_map_t map);
void cef_string_map_free(cef_string_map_t map);

/* String multimap: key to values, a key may repeat (headers). */
typedef struct _cef_string_multimap_opaque* cef_string_multimap_t;
cef_string_multimap_t cef_string_multimap_alloc(void);
size_t cef_string_multimap_size(cef_string_multimap_t map);
size_t cef_string_multimap_find_count(cef_string_multimap_t map,
                                      const cef_string_t* key);
int cef_string_multimap_enumerate(cef_string_multimap_t map,
                                  const cef_string_t* key, size_t value_index,
                                  cef_string_t* value);
int cef_string_multimap_key(cef_string_multimap_t map, size_t index,
                            cef_string_t* key);
int cef_string_multimap_value(cef_string_multimap_t map, size_t index,
                              cef_string_t* value);
int cef_string_multimap_append(cef_string_multimap_t map,
                               const cef_string_t* key,
                               const cef_string_t* value);
void cef_string_multimap_clear(cef_string_multimap_t map);
void cef_string_multimap_free(cef_string_multimap_t map);

/* ---- Enumerations. */
typedef enum {
  TID_UI = 0,
  TID_FILE_BACKGROUND,
  TID_FILE_USER_VISIBLE,
  TID_FILE_USER_BLOCKING,
  TID_PROCESS_LAUNCHER,
  TID_IO,
  /* The thread that runs the render-process handler and V8 work. */
  TID_RENDERER,
} cef_thread_id_t;

typedef enum {
  PID_BROWSER = 0,
  PID_RENDERER,
} cef_process_id_t;

/* Network error codes (negative; 0 = no error). */
typedef enum {
  ERR_NONE = 0,
  ERR_IO_PENDING = -1,
  ERR_FAILED = -2,
  ERR_ABORTED = -3,
  ERR_INVALID_ARGUMENT = -4,
  ERR_INVALID_HANDLE = -5,
  ERR_FILE_NOT_FOUND = -6,
  ERR_TIMED_OUT = -7,
  ERR_FILE_TOO_BIG = -8,
  ERR_UNEXPECTED = -9,
  ERR_ACCESS_DENIED = -10,
  ERR_NOT_IMPLEMENTED = -11,
  ERR_INSUFFICIENT_RESOURCES = -12,
  ERR_OUT_OF_MEMORY = -13,
  ERR_BLOCKED_BY_CLIENT = -20,
  ERR_BLOCKED_BY_RESPONSE = -27,
  ERR_CONNECTION_CLOSED = -100,
  ERR_CONNECTION_RESET = -101,
  ERR_CONNECTION_REFUSED = -102,
  ERR_CONNECTION_ABORTED = -103,
  ERR_CONNECTION_FAILED = -104,
  ERR_NAME_NOT_RESOLVED = -105,
  ERR_INTERNET_DISCONNECTED = -106,
  ERR_SSL_PROTOCOL_ERROR = -107,
  ERR_ADDRESS_INVALID = -108,
  ERR_ADDRESS_UNREACHABLE = -109,
  ERR_SSL_CLIENT_AUTH_CERT_NEEDED = -110,
  ERR_TUNNEL_CONNECTION_FAILED = -111,
  ERR_NO_SSL_VERSIONS_ENABLED = -112,
  ERR_SSL_VERSION_OR_CIPHER_MISMATCH = -113,
  ERR_SSL_RENEGOTIATION_REQUESTED = -114,
  ERR_PROXY_CONNECTION_FAILED = -130,
  ERR_CERT_COMMON_NAME_INVALID = -200,
  ERR_CERT_DATE_INVALID = -201,
  ERR_CERT_AUTHORITY_INVALID = -202,
  ERR_CERT_CONTAINS_ERRORS = -203,
  ERR_CERT_NO_REVOCATION_MECHANISM = -204,
  ERR_CERT_UNABLE_TO_CHECK_REVOCATION = -205,
  ERR_CERT_REVOKED = -206,
  ERR_CERT_INVALID = -207,
  ERR_CERT_WEAK_SIGNATURE_ALGORITHM = -208,
  ERR_CERT_NON_UNIQUE_NAME = -210,
  ERR_CERT_WEAK_KEY = -211,
  ERR_CERT_NAME_CONSTRAINT_VIOLATION = -212,
  ERR_CERT_VALIDITY_TOO_LONG = -213,
  ERR_CERT_END = -214,
  ERR_INVALID_URL = -300,
  ERR_DISALLOWED_URL_SCHEME = -301,
  ERR_UNKNOWN_URL_SCHEME = -302,
  ERR_INVALID_REDIRECT = -303,
  ERR_TOO_MANY_REDIRECTS = -310,
  ERR_UNSAFE_REDIRECT = -311,
  ERR_UNSAFE_PORT = -312,
  ERR_INVALID_RESPONSE = -320,
  ERR_INVALID_CHUNKED_ENCODING = -321,
  ERR_METHOD_NOT_SUPPORTED = -322,
  ERR_UNEXPECTED_PROXY_AUTH = -323,
  ERR_EMPTY_RESPONSE = -324,
  ERR_RESPONSE_HEADERS_TOO_BIG = -325,
  ERR_REQUEST_RANGE_NOT_SATISFIABLE = -328,
  ERR_CACHE_MISS = -400,
  ERR_INSECURE_RESPONSE = -501,
} cef_errorcode_t;

typedef enum {
  TS_ABNORMAL_TERMINATION = 0,
  TS_PROCESS_WAS_KILLED,
  TS_PROCESS_CRASHED,
  TS_PROCESS_OOM,
} cef_termination_status_t;

typedef enum {
  RT_MAIN_FRAME = 0,
  RT_SUB_FRAME,
  RT_STYLESHEET,
  RT_SCRIPT,
  RT_IMAGE,
  RT_FONT_RESOURCE,
  RT_SUB_RESOURCE,
  RT_OBJECT,
  RT_MEDIA,
  RT_WORKER,
  RT_SHARED_WORKER,
  RT_PREFETCH,
  RT_FAVICON,
  RT_XHR,
  RT_PING,
  RT_SERVICE_WORKER,
  RT_CSP_REPORT,
  RT_PLUGIN_RESOURCE,
  RT_NAVIGATION_PRELOAD_MAIN_FRAME = 19,
  RT_NAVIGATION_PRELOAD_SUB_FRAME,
} cef_resource_type_t;

typedef enum {
  RV_CANCEL = 0,
  RV_CONTINUE,
  RV_CONTINUE_ASYNC,
} cef_return_value_t;

typedef enum {
  PET_VIEW = 0,
  PET_POPUP,
} cef_paint_element_type_t;

typedef enum {
  EVENTFLAG_NONE = 0,
  EVENTFLAG_CAPS_LOCK_ON = 1 << 0,
  EVENTFLAG_SHIFT_DOWN = 1 << 1,
  EVENTFLAG_CONTROL_DOWN = 1 << 2,
  EVENTFLAG_ALT_DOWN = 1 << 3,
  EVENTFLAG_LEFT_MOUSE_BUTTON = 1 << 4,
  EVENTFLAG_MIDDLE_MOUSE_BUTTON = 1 << 5,
  EVENTFLAG_RIGHT_MOUSE_BUTTON = 1 << 6,
  EVENTFLAG_COMMAND_DOWN = 1 << 7,
  EVENTFLAG_NUM_LOCK_ON = 1 << 8,
  EVENTFLAG_IS_KEY_PAD = 1 << 9,
  EVENTFLAG_IS_LEFT = 1 << 10,
  EVENTFLAG_IS_RIGHT = 1 << 11,
  EVENTFLAG_ALTGR_DOWN = 1 << 12,
  EVENTFLAG_IS_REPEAT = 1 << 13,
} cef_event_flags_t;

typedef enum {
  KEYEVENT_RAWKEYDOWN = 0,
  KEYEVENT_KEYDOWN,
  KEYEVENT_KEYUP,
  KEYEVENT_CHAR,
} cef_key_event_type_t;

typedef enum {
  MBT_LEFT = 0,
  MBT_MIDDLE,
  MBT_RIGHT,
} cef_mouse_button_type_t;

typedef enum {
  STATE_DEFAULT = 0,
  STATE_ENABLED,
  STATE_DISABLED,
} cef_state_t;

typedef enum {
  LOGSEVERITY_DEFAULT = 0,
  LOGSEVERITY_VERBOSE,
  LOGSEVERITY_DEBUG = LOGSEVERITY_VERBOSE,
  LOGSEVERITY_INFO,
  LOGSEVERITY_WARNING,
  LOGSEVERITY_ERROR,
  LOGSEVERITY_FATAL,
  LOGSEVERITY_DISABLE = 99,
} cef_log_severity_t;

typedef enum {
  VTYPE_INVALID = 0,
  VTYPE_NULL,
  VTYPE_BOOL,
  VTYPE_INT,
  VTYPE_DOUBLE,
  VTYPE_STRING,
  VTYPE_BINARY,
  VTYPE_DICTIONARY,
  VTYPE_LIST,
} cef_value_type_t;

typedef enum {
  UR_UNKNOWN = 0,
  UR_SUCCESS,
  UR_IO_PENDING,
  UR_CANCELED,
  UR_FAILED,
} cef_urlrequest_status_t;

typedef enum {
  UR_FLAG_NONE = 0,
  UR_FLAG_SKIP_CACHE = 1 << 0,
  UR_FLAG_ONLY_FROM_CACHE = 1 << 1,
  UR_FLAG_DISABLE_CACHE = 1 << 2,
  UR_FLAG_ALLOW_STORED_CREDENTIALS = 1 << 3,
  UR_FLAG_REPORT_UPLOAD_PROGRESS = 1 << 4,
  UR_FLAG_NO_DOWNLOAD_DATA = 1 << 5,
  UR_FLAG_NO_RETRY_ON_5XX = 1 << 6,
  UR_FLAG_STOP_ON_REDIRECT = 1 << 7,
} cef_urlrequest_flags_t;

typedef enum {
  REFERRER_POLICY_CLEAR_REFERRER_ON_TRANSITION_FROM_SECURE_TO_INSECURE = 0,
  REFERRER_POLICY_DEFAULT =
      REFERRER_POLICY_CLEAR_REFERRER_ON_TRANSITION_FROM_SECURE_TO_INSECURE,
  REFERRER_POLICY_REDUCE_REFERRER_GRANULARITY_ON_TRANSITION_CROSS_ORIGIN,
  REFERRER_POLICY_ORIGIN_ONLY_ON_TRANSITION_CROSS_ORIGIN,
  REFERRER_POLICY_NEVER_CLEAR_REFERRER,
  REFERRER_POLICY_ORIGIN,
  REFERRER_POLICY_CLEAR_REFERRER_ON_TRANSITION_CROSS_ORIGIN,
  REFERRER_POLICY_ORIGIN_CLEAR_ON_TRANSITION_FROM_SECURE_TO_INSECURE,
  REFERRER_POLICY_NO_REFERRER,
  REFERRER_POLICY_LAST_VALUE = REFERRER_POLICY_NO_REFERRER,
} cef_referrer_policy_t;

typedef enum {
  PDE_TYPE_EMPTY = 0,
  PDE_TYPE_BYTES,
  PDE_TYPE_FILE,
} cef_postdataelement_type_t;

typedef enum {
  TT_LINK = 0,
  TT_EXPLICIT = 1,
  TT_AUTO_SUBFRAME = 3,
  TT_MANUAL_SUBFRAME = 4,
  TT_FORM_SUBMIT = 7,
  TT_RELOAD = 8,
} cef_transition_type_t;

typedef enum {
  WOD_UNKNOWN = 0,
  WOD_CURRENT_TAB,
  WOD_SINGLETON_TAB,
  WOD_NEW_FOREGROUND_TAB,
  WOD_NEW_BACKGROUND_TAB,
  WOD_NEW_POPUP,
  WOD_NEW_WINDOW,
  WOD_SAVE_TO_DISK,
  WOD_OFF_THE_RECORD,
  WOD_IGNORE_ACTION,
} cef_window_open_disposition_t;

typedef enum {
  JSDIALOGTYPE_ALERT = 0,
  JSDIALOGTYPE_CONFIRM,
  JSDIALOGTYPE_PROMPT,
} cef_jsdialog_type_t;

/* The page's cursor; CT_POINTER is the arrow. */
typedef enum {
  CT_POINTER = 0,
  CT_CROSS,
  CT_HAND,
  CT_IBEAM,
  CT_WAIT,
  CT_HELP,
  CT_EASTRESIZE,
  CT_NORTHRESIZE,
  CT_NORTHEASTRESIZE,
  CT_NORTHWESTRESIZE,
  CT_SOUTHRESIZE,
  CT_SOUTHEASTRESIZE,
  CT_SOUTHWESTRESIZE,
  CT_WESTRESIZE,
  CT_NORTHSOUTHRESIZE,
  CT_EASTWESTRESIZE,
  CT_NORTHEASTSOUTHWESTRESIZE,
  CT_NORTHWESTSOUTHEASTRESIZE,
  CT_COLUMNRESIZE,
  CT_ROWRESIZE,
  CT_MOVE,
  CT_VERTICALTEXT,
  CT_CELL,
  CT_CONTEXTMENU,
  CT_ALIAS,
  CT_PROGRESS,
  CT_NODROP,
  CT_COPY,
  CT_NONE,
  CT_NOTALLOWED,
  CT_ZOOMIN,
  CT_ZOOMOUT,
  CT_GRAB,
  CT_GRABBING,
  CT_ALLSCROLL,
  CT_CUSTOM = 45,
} cef_cursor_type_t;

typedef enum {
  MENU_ID_BACK = 100,
  MENU_ID_FORWARD = 101,
  MENU_ID_RELOAD = 102,
  MENU_ID_UNDO = 110,
  MENU_ID_REDO = 111,
  MENU_ID_CUT = 112,
  MENU_ID_COPY = 113,
  MENU_ID_PASTE = 114,
  MENU_ID_DELETE = 115,
  MENU_ID_SELECT_ALL = 116,
  MENU_ID_USER_FIRST = 26500,
  MENU_ID_USER_LAST = 28500,
} cef_menu_id_t;

/* ---- Plain value structures. */
typedef struct _cef_rect_t {
  int x;
  int y;
  int width;
  int height;
} cef_rect_t;

typedef struct _cef_point_t {
  int x;
  int y;
} cef_point_t;

typedef struct _cef_size_t {
  int width;
  int height;
} cef_size_t;

typedef struct _cef_screen_info_t {
  float device_scale_factor;
  int depth;
  int depth_per_component;
  int is_monochrome;
  cef_rect_t rect;
  cef_rect_t available_rect;
} cef_screen_info_t;

typedef struct _cef_popup_features_t {
  int x;
  int xSet;
  int y;
  int ySet;
  int width;
  int widthSet;
  int height;
  int heightSet;
  int menuBarVisible;
  int statusBarVisible;
  int toolBarVisible;
  int scrollbarsVisible;
} cef_popup_features_t;

typedef struct _cef_key_event_t {
  cef_key_event_type_t type;
  /* cef_event_flags_t bits. */
  uint32_t modifiers;
  /* Windows virtual-key code (0: derived from native_key_code). */
  int windows_key_code;
  /* X11 keycode of the key. */
  int native_key_code;
  int is_system_key;
  cef_char16_t character;
  cef_char16_t unmodified_character;
  int focus_on_editable_field;
} cef_key_event_t;

typedef struct _cef_mouse_event_t {
  int x;
  int y;
  /* cef_event_flags_t bits. */
  uint32_t modifiers;
} cef_mouse_event_t;

/* Windowless only: the handle is an opaque token handed back as given. */
typedef void* cef_window_handle_t;

#ifdef __cplusplus
}
#endif

#endif  /* BROWSER_CEF_ENGINE_CEF_BASE_H_ */
