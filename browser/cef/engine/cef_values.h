/* The engine's flat C interface: list values, process messages (the
 * messages between the browser side and the page side) and command lines. */
#ifndef BROWSER_CEF_ENGINE_CEF_VALUES_H_
#define BROWSER_CEF_ENGINE_CEF_VALUES_H_

#include "browser/cef/engine/cef_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An ordered list of values. Only null, bool, int, double and string
 * elements are kept; other types read as VTYPE_INVALID. */
typedef struct _cef_list_value_t {
  cef_base_ref_counted_t base;
  int(CEF_CALLBACK* is_valid)(struct _cef_list_value_t* self);
  int(CEF_CALLBACK* is_owned)(struct _cef_list_value_t* self);
  int(CEF_CALLBACK* is_read_only)(struct _cef_list_value_t* self);
  struct _cef_list_value_t*(CEF_CALLBACK* copy)(struct _cef_list_value_t* self);
  int(CEF_CALLBACK* set_size)(struct _cef_list_value_t* self, size_t size);
  size_t(CEF_CALLBACK* get_size)(struct _cef_list_value_t* self);
  int(CEF_CALLBACK* clear)(struct _cef_list_value_t* self);
  int(CEF_CALLBACK* remove)(struct _cef_list_value_t* self, size_t index);
  cef_value_type_t(CEF_CALLBACK* get_type)(struct _cef_list_value_t* self,
                                           size_t index);
  int(CEF_CALLBACK* get_bool)(struct _cef_list_value_t* self, size_t index);
  int(CEF_CALLBACK* get_int)(struct _cef_list_value_t* self, size_t index);
  double(CEF_CALLBACK* get_double)(struct _cef_list_value_t* self,
                                   size_t index);
  cef_string_userfree_t(CEF_CALLBACK* get_string)(
      struct _cef_list_value_t* self, size_t index);
  int(CEF_CALLBACK* set_null)(struct _cef_list_value_t* self, size_t index);
  int(CEF_CALLBACK* set_bool)(struct _cef_list_value_t* self, size_t index,
                              int value);
  int(CEF_CALLBACK* set_int)(struct _cef_list_value_t* self, size_t index,
                             int value);
  int(CEF_CALLBACK* set_double)(struct _cef_list_value_t* self, size_t index,
                                double value);
  int(CEF_CALLBACK* set_string)(struct _cef_list_value_t* self, size_t index,
                                const cef_string_t* value);
} cef_list_value_t;

cef_list_value_t* cef_list_value_create(void);

typedef struct _cef_process_message_t {
  cef_base_ref_counted_t base;
  int(CEF_CALLBACK* is_valid)(struct _cef_process_message_t* self);
  int(CEF_CALLBACK* is_read_only)(struct _cef_process_message_t* self);
  /* A new, writable message with the same name and a copy of the
   * arguments. */
  struct _cef_process_message_t*(CEF_CALLBACK* copy)(
      struct _cef_process_message_t* self);
  cef_string_userfree_t(CEF_CALLBACK* get_name)(
      struct _cef_process_message_t* self);
  /* The message's own list (one reference for the caller); becomes read
   * only once the message was sent. */
  cef_list_value_t*(CEF_CALLBACK* get_argument_list)(
      struct _cef_process_message_t* self);
} cef_process_message_t;

cef_process_message_t* cef_process_message_create(const cef_string_t* name);

/* A command line: program, switches ("--name" or "--name=value", kept in
 * order) and arguments. Switch names are stored without their dashes. */
typedef struct _cef_command_line_t {
  cef_base_ref_counted_t base;
  int(CEF_CALLBACK* is_valid)(struct _cef_command_line_t* self);
  int(CEF_CALLBACK* is_read_only)(struct _cef_command_line_t* self);
  struct _cef_command_line_t*(CEF_CALLBACK* copy)(
      struct _cef_command_line_t* self);
  void(CEF_CALLBACK* init_from_argv)(struct _cef_command_line_t* self,
                                     int argc, const char* const* argv);
  void(CEF_CALLBACK* init_from_string)(struct _cef_command_line_t* self,
                                       const cef_string_t* command_line);
  /* Removes every switch and argument, keeps the program. */
  void(CEF_CALLBACK* reset)(struct _cef_command_line_t* self);
  void(CEF_CALLBACK* get_argv)(struct _cef_command_line_t* self,
                               cef_string_list_t argv);
  cef_string_userfree_t(CEF_CALLBACK* get_command_line_string)(
      struct _cef_command_line_t* self);
  cef_string_userfree_t(CEF_CALLBACK* get_program)(
      struct _cef_command_line_t* self);
  void(CEF_CALLBACK* set_program)(struct _cef_command_line_t* self,
                                  const cef_string_t* program);
  int(CEF_CALLBACK* has_switches)(struct _cef_command_line_t* self);
  int(CEF_CALLBACK* has_switch)(struct _cef_command_line_t* self,
                                const cef_string_t* name);
  cef_string_userfree_t(CEF_CALLBACK* get_switch_value)(
      struct _cef_command_line_t* self, const cef_string_t* name);
  /* name to value ("" for a switch without value). */
  void(CEF_CALLBACK* get_switches)(struct _cef_command_line_t* self,
                                   cef_string_map_t switches);
  void(CEF_CALLBACK* append_switch)(struct _cef_command_line_t* self,
                                    const cef_string_t* name);
  void(CEF_CALLBACK* append_switch_with_value)(struct _cef_command_line_t* self,
                                               const cef_string_t* name,
                                               const cef_string_t* value);
  int(CEF_CALLBACK* has_arguments)(struct _cef_command_line_t* self);
  void(CEF_CALLBACK* get_arguments)(struct _cef_command_line_t* self,
                                    cef_string_list_t arguments);
  void(CEF_CALLBACK* append_argument)(struct _cef_command_line_t* self,
                                      const cef_string_t* argument);
  void(CEF_CALLBACK* prepend_wrapper)(struct _cef_command_line_t* self,
                                      const cef_string_t* wrapper);
} cef_command_line_t;

cef_command_line_t* cef_command_line_create(void);
/* The process's own command line (read only). */
cef_command_line_t* cef_command_line_get_global(void);

#ifdef __cplusplus
}
#endif

#endif  /* BROWSER_CEF_ENGINE_CEF_VALUES_H_ */
