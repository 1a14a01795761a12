/* The engine's flat C interface: the page-side script objects. Pages run in
 * the engine's own processes, so a context stands for a frame's page and a
 * value is either a copy (undefined, null, bool, numbers, strings, arrays
 * of those) or a reference to an object that stays in the page (objects
 * and functions). Script extensions are installed in every new document
 * before its own scripts run. */
#ifndef BROWSER_CEF_ENGINE_CEF_V8_H_
#define BROWSER_CEF_ENGINE_CEF_V8_H_

#include "browser/cef/engine/cef_base.h"

#ifdef __cplusplus
extern "C" {
#endif

struct _cef_v8handler_t;

typedef enum {
  V8_PROPERTY_ATTRIBUTE_NONE = 0,
  V8_PROPERTY_ATTRIBUTE_READONLY = 1 << 0,
  V8_PROPERTY_ATTRIBUTE_DONTENUM = 1 << 1,
  V8_PROPERTY_ATTRIBUTE_DONTDELETE = 1 << 2,
} cef_v8_propertyattribute_t;

typedef struct _cef_v8exception_t {
  cef_base_ref_counted_t base;
  cef_string_userfree_t(CEF_CALLBACK* get_message)(
      struct _cef_v8exception_t* self);
  cef_string_userfree_t(CEF_CALLBACK* get_source_line)(
      struct _cef_v8exception_t* self);
  cef_string_userfree_t(CEF_CALLBACK* get_script_resource_name)(
      struct _cef_v8exception_t* self);
  int(CEF_CALLBACK* get_line_number)(struct _cef_v8exception_t* self);
  int(CEF_CALLBACK* get_start_position)(struct _cef_v8exception_t* self);
  int(CEF_CALLBACK* get_end_position)(struct _cef_v8exception_t* self);
  int(CEF_CALLBACK* get_start_column)(struct _cef_v8exception_t* self);
  int(CEF_CALLBACK* get_end_column)(struct _cef_v8exception_t* self);
} cef_v8exception_t;

typedef struct _cef_v8context_t {
  cef_base_ref_counted_t base;
  int(CEF_CALLBACK* is_valid)(struct _cef_v8context_t* self);
  struct _cef_browser_t*(CEF_CALLBACK* get_browser)(
      struct _cef_v8context_t* self);
  struct _cef_frame_t*(CEF_CALLBACK* get_frame)(struct _cef_v8context_t* self);
  struct _cef_v8value_t*(CEF_CALLBACK* get_global)(
      struct _cef_v8context_t* self);
  /* Makes this the current context of the calling thread (nested). */
  int(CEF_CALLBACK* enter)(struct _cef_v8context_t* self);
  int(CEF_CALLBACK* exit)(struct _cef_v8context_t* self);
  int(CEF_CALLBACK* is_same)(struct _cef_v8context_t* self,
                             struct _cef_v8context_t* that);
  /* Returns 1 with *retval set, or 0 with *exception set. */
  int(CEF_CALLBACK* eval)(struct _cef_v8context_t* self,
                          const cef_string_t* code,
                          const cef_string_t* script_url, int start_line,
                          struct _cef_v8value_t** retval,
                          struct _cef_v8exception_t** exception);
} cef_v8context_t;

cef_v8context_t* cef_v8context_get_current_context(void);
cef_v8context_t* cef_v8context_get_entered_context(void);
int cef_v8context_in_context(void);

typedef struct _cef_v8value_t {
  cef_base_ref_counted_t base;
  int(CEF_CALLBACK* is_valid)(struct _cef_v8value_t* self);
  int(CEF_CALLBACK* is_undefined)(struct _cef_v8value_t* self);
  int(CEF_CALLBACK* is_null)(struct _cef_v8value_t* self);
  int(CEF_CALLBACK* is_bool)(struct _cef_v8value_t* self);
  int(CEF_CALLBACK* is_int)(struct _cef_v8value_t* self);
  int(CEF_CALLBACK* is_uint)(struct _cef_v8value_t* self);
  int(CEF_CALLBACK* is_double)(struct _cef_v8value_t* self);
  int(CEF_CALLBACK* is_date)(struct _cef_v8value_t* self);
  int(CEF_CALLBACK* is_string)(struct _cef_v8value_t* self);
  int(CEF_CALLBACK* is_object)(struct _cef_v8value_t* self);
  int(CEF_CALLBACK* is_array)(struct _cef_v8value_t* self);
  int(CEF_CALLBACK* is_array_buffer)(struct _cef_v8value_t* self);
  int(CEF_CALLBACK* is_function)(struct _cef_v8value_t* self);
  int(CEF_CALLBACK* is_same)(struct _cef_v8value_t* self,
                             struct _cef_v8value_t* that);
  int(CEF_CALLBACK* get_bool_value)(struct _cef_v8value_t* self);
  int32_t(CEF_CALLBACK* get_int_value)(struct _cef_v8value_t* self);
  uint32_t(CEF_CALLBACK* get_uint_value)(struct _cef_v8value_t* self);
  double(CEF_CALLBACK* get_double_value)(struct _cef_v8value_t* self);
  cef_string_userfree_t(CEF_CALLBACK* get_string_value)(
      struct _cef_v8value_t* self);
  int(CEF_CALLBACK* has_exception)(struct _cef_v8value_t* self);
  struct _cef_v8exception_t*(CEF_CALLBACK* get_exception)(
      struct _cef_v8value_t* self);
  int(CEF_CALLBACK* clear_exception)(struct _cef_v8value_t* self);
  int(CEF_CALLBACK* has_value_bykey)(struct _cef_v8value_t* self,
                                     const cef_string_t* key);
  int(CEF_CALLBACK* has_value_byindex)(struct _cef_v8value_t* self, int index);
  struct _cef_v8value_t*(CEF_CALLBACK* get_value_bykey)(
      struct _cef_v8value_t* self, const cef_string_t* key);
  struct _cef_v8value_t*(CEF_CALLBACK* get_value_byindex)(
      struct _cef_v8value_t* self, int index);
  int(CEF_CALLBACK* set_value_bykey)(struct _cef_v8value_t* self,
                                     const cef_string_t* key,
                                     struct _cef_v8value_t* value,
                                     cef_v8_propertyattribute_t attribute);
  int(CEF_CALLBACK* set_value_byindex)(struct _cef_v8value_t* self, int index,
                                       struct _cef_v8value_t* value);
  int(CEF_CALLBACK* get_keys)(struct _cef_v8value_t* self,
                              cef_string_list_t keys);
  int(CEF_CALLBACK* get_array_length)(struct _cef_v8value_t* self);
  cef_string_userfree_t(CEF_CALLBACK* get_function_name)(
      struct _cef_v8value_t* self);
  struct _cef_v8handler_t*(CEF_CALLBACK* get_function_handler)(
      struct _cef_v8value_t* self);
  /* Calls a function value with object as this (null: the global) in the
   * current context; null on failure (then has_exception tells why). */
  struct _cef_v8value_t*(CEF_CALLBACK* execute_function)(
      struct _cef_v8value_t* self, struct _cef_v8value_t* object,
      size_t argumentsCount, struct _cef_v8value_t* const* arguments);
  struct _cef_v8value_t*(CEF_CALLBACK* execute_function_with_context)(
      struct _cef_v8value_t* self, struct _cef_v8context_t* context,
      struct _cef_v8value_t* object, size_t argumentsCount,
      struct _cef_v8value_t* const* arguments);
} cef_v8value_t;

cef_v8value_t* cef_v8value_create_undefined(void);
cef_v8value_t* cef_v8value_create_null(void);
cef_v8value_t* cef_v8value_create_bool(int value);
cef_v8value_t* cef_v8value_create_int(int32_t value);
cef_v8value_t* cef_v8value_create_uint(uint32_t value);
cef_v8value_t* cef_v8value_create_double(double value);
cef_v8value_t* cef_v8value_create_string(const cef_string_t* value);
/* A copied array of length elements (undefined until set). */
cef_v8value_t* cef_v8value_create_array(int length);

/* A native function. In this engine pages cannot call into the program
 * synchronously except over a request, so a handler's execute is called
 * only by the program itself (through execute_function on a value made
 * here); page-visible native functions come from cef_register_extension. */
typedef struct _cef_v8handler_t {
  cef_base_ref_counted_t base;
  /* Returns 1 when it handled name (then *retval or exception is set). */
  int(CEF_CALLBACK* execute)(struct _cef_v8handler_t* self,
                             const cef_string_t* name,
                             struct _cef_v8value_t* object,
                             size_t argumentsCount,
                             struct _cef_v8value_t* const* arguments,
                             struct _cef_v8value_t** retval,
                             cef_string_t* exception);
} cef_v8handler_t;

cef_v8value_t* cef_v8value_create_function(const cef_string_t* name,
                                           cef_v8handler_t* handler);

/* Installs javascript_code in every document created after the call, before
 * the document's own scripts. Each "native function NAME();" declaration in
 * the code binds NAME to the page-side implementation registered with
 * cef_engine_set_native_function (a script error when there is none);
 * handler is kept for the program's own calls. Returns 1 when installed. */
int cef_register_extension(const cef_string_t* extension_name,
                           const cef_string_t* javascript_code,
                           cef_v8handler_t* handler);

/* Page-side implementation of the native function name: function_source is
 * a script function expression, called with the native call's this and
 * arguments. Register it before the extensions that declare name. */
int cef_engine_set_native_function(const cef_string_t* name,
                                   const cef_string_t* function_source);

#ifdef __cplusplus
}
#endif

#endif  /* BROWSER_CEF_ENGINE_CEF_V8_H_ */
