/* The engine's flat C interface: requests and responses, their upload
 * data, the generic callbacks, resource handlers with the scheme handler
 * factories that create them, stand-alone URL requests and their clients,
 * and the cross-origin allow list. */
#ifndef BROWSER_CEF_ENGINE_CEF_REQUEST_H_
#define BROWSER_CEF_ENGINE_CEF_REQUEST_H_

#include "browser/cef/engine/cef_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Continue-or-cancel answer of an asynchronous step. */
typedef struct _cef_callback_t {
  /* base comes first in each struct here, so a pointer to the struct also serves as a pointer to
     its reference count. Callers reach the methods by their offset, so adding or reordering
     members breaks code built against the old layout. */
  cef_base_ref_counted_t base;
  /* Neither cont nor cancel carries a result. A step that has to hand back a count needs its own
     callback type, such as cef_resource_read_callback_t. */
  void(CEF_CALLBACK* cont)(struct _cef_callback_t* self);
  void(CEF_CALLBACK* cancel)(struct _cef_callback_t* self);
} cef_callback_t;

/* Answer of an authentication challenge. */
typedef struct _cef_auth_callback_t {
  cef_base_ref_counted_t base;
  /* Both strings are only lent through const pointers; a callee that needs them after the call
     must copy them. */
  void(CEF_CALLBACK* cont)(struct _cef_auth_callback_t* self,
                           const cef_string_t* username,
                           const cef_string_t* password);
  /* Gives up the challenge without credentials. */
  void(CEF_CALLBACK* cancel)(struct _cef_auth_callback_t* self);
} cef_auth_callback_t;

/* One piece of an upload body, which is empty, a file or a run of bytes. The three set_to_ methods
   switch between these forms. */
typedef struct _cef_post_data_element_t {
  cef_base_ref_counted_t base;
  /* Ask this before calling a set_to_ method: those return nothing, so a refused change would go
     unnoticed. */
  int(CEF_CALLBACK* is_read_only)(struct _cef_post_data_element_t* self);
  void(CEF_CALLBACK* set_to_empty)(struct _cef_post_data_element_t* self);
  /* Stores a reference to the file by name, not its contents. */
  void(CEF_CALLBACK* set_to_file)(struct _cef_post_data_element_t* self,
                                  const cef_string_t* fileName);
  /* The length is explicit, so the data may contain zero bytes and needs no terminator. */
  void(CEF_CALLBACK* set_to_bytes)(struct _cef_post_data_element_t* self,
                                   size_t size, const void* bytes);
  /* Check the type first: it decides whether get_file or get_bytes has anything to give. */
  cef_postdataelement_type_t(CEF_CALLBACK* get_type)(
      struct _cef_post_data_element_t* self);
  /* A cef_string_userfree_t result belongs to the caller, here and in the other getters of this
     header. Release it with cef_string_userfree_utf16_free, which also accepts null. */
  cef_string_userfree_t(CEF_CALLBACK* get_file)(
      struct _cef_post_data_element_t* self);
  /* Use this to size the buffer for get_bytes. If the element holds 10 bytes and get_bytes is
     given a size of 4, it copies 4 and returns 4. */
  size_t(CEF_CALLBACK* get_bytes_count)(struct _cef_post_data_element_t* self);
  /* Copies up to size bytes; returns how many. */
  size_t(CEF_CALLBACK* get_bytes)(struct _cef_post_data_element_t* self,
                                  size_t size, void* bytes);
} cef_post_data_element_t;

/* The caller owns one reference to the new element and must release it. Test for null first, since
   creation can fail. */
cef_post_data_element_t* cef_post_data_element_create(void);

/* An upload body as a collection of elements. It is attached to a request with set_post_data or
   set. */
typedef struct _cef_post_data_t {
  cef_base_ref_counted_t base;
  int(CEF_CALLBACK* is_read_only)(struct _cef_post_data_t* self);
  /* Non-zero means the body has parts that this object does not list, so sending the listed
     elements again would not reproduce it. */
  int(CEF_CALLBACK* has_excluded_elements)(struct _cef_post_data_t* self);
  /* Size the array for get_elements with this. For a count of 3, pass room for 3 pointers with
     *elementsCount set to 3, then release each pointer that was filled in. */
  size_t(CEF_CALLBACK* get_element_count)(struct _cef_post_data_t* self);
  /* Fills at most *elementsCount elements (one reference each) and sets
   * *elementsCount to the number filled. */
  void(CEF_CALLBACK* get_elements)(struct _cef_post_data_t* self,
                                   size_t* elementsCount,
                                   struct _cef_post_data_element_t** elements);
  /* Passing element gives one reference to the callee, as with object arguments other than self
     throughout this interface. Add a reference first if the element is still needed afterwards. */
  int(CEF_CALLBACK* remove_element)(struct _cef_post_data_t* self,
                                    struct _cef_post_data_element_t* element);
  /* Returns 0 when the element was not added, for instance because the post data is read-only. */
  int(CEF_CALLBACK* add_element)(struct _cef_post_data_t* self,
                                 struct _cef_post_data_element_t* element);
  void(CEF_CALLBACK* remove_elements)(struct _cef_post_data_t* self);
} cef_post_data_t;

cef_post_data_t* cef_post_data_create(void);

/* The same type serves both directions: client code fills one in to start a cef_urlrequest_t, and
   a resource handler receives one that describes what it must answer. */
typedef struct _cef_request_t {
  cef_base_ref_counted_t base;
  /* The setters return nothing, so test this before changing a request that came from the engine. */
  int(CEF_CALLBACK* is_read_only)(struct _cef_request_t* self);
  cef_string_userfree_t(CEF_CALLBACK* get_url)(struct _cef_request_t* self);
  void(CEF_CALLBACK* set_url)(struct _cef_request_t* self,
                              const cef_string_t* url);
  cef_string_userfree_t(CEF_CALLBACK* get_method)(struct _cef_request_t* self);
  void(CEF_CALLBACK* set_method)(struct _cef_request_t* self,
                                 const cef_string_t* method);
  /* URL and policy travel in one call, so changing either means passing the other again. */
  void(CEF_CALLBACK* set_referrer)(struct _cef_request_t* self,
                                   const cef_string_t* referrer_url,
                                   cef_referrer_policy_t policy);
  cef_string_userfree_t(CEF_CALLBACK* get_referrer_url)(
      struct _cef_request_t* self);
  cef_referrer_policy_t(CEF_CALLBACK* get_referrer_policy)(
      struct _cef_request_t* self);
  /* Null when the request has no body. Otherwise the caller gets a reference that it must release. */
  struct _cef_post_data_t*(CEF_CALLBACK* get_post_data)(
      struct _cef_request_t* self);
  /* Takes over one reference to postData. */
  void(CEF_CALLBACK* set_post_data)(struct _cef_request_t* self,
                                    struct _cef_post_data_t* postData);
  /* The caller allocates headerMap and frees it later; this call only fills it. It is a multimap
     because one header name may occur several times with different values. */
  void(CEF_CALLBACK* get_header_map)(struct _cef_request_t* self,
                                     cef_string_multimap_t headerMap);
  /* Sets the headers as a whole, whereas set_header_by_name deals with a single name. The map
     remains the caller's to free. */
  void(CEF_CALLBACK* set_header_map)(struct _cef_request_t* self,
                                     cef_string_multimap_t headerMap);
  /* Header names compare ignoring case. */
  cef_string_userfree_t(CEF_CALLBACK* get_header_by_name)(
      struct _cef_request_t* self, const cef_string_t* name);
  /* With overwrite 0 an existing value stays: if Accept is already text/html, setting it to
     image/png changes nothing. With overwrite 1 it becomes image/png. */
  void(CEF_CALLBACK* set_header_by_name)(struct _cef_request_t* self,
                                         const cef_string_t* name,
                                         const cef_string_t* value,
                                         int overwrite);
  /* Sets URL, method, body and headers together. Flags, referrer and first party are not among the
     arguments and have their own setters. */
  void(CEF_CALLBACK* set)(struct _cef_request_t* self, const cef_string_t* url,
                          const cef_string_t* method,
                          struct _cef_post_data_t* postData,
                          cef_string_multimap_t headerMap);
  /* cef_urlrequest_flags_t bits. */
  int(CEF_CALLBACK* get_flags)(struct _cef_request_t* self);
  /* Takes the complete set of bits. To add one, combine it with get_flags first: flags 5 with bit
     8 added must be passed as 13. */
  void(CEF_CALLBACK* set_flags)(struct _cef_request_t* self, int flags);
  cef_string_userfree_t(CEF_CALLBACK* get_first_party_for_cookies)(
      struct _cef_request_t* self);
  /* This URL decides whether cookies on the request count as first-party or third-party. */
  void(CEF_CALLBACK* set_first_party_for_cookies)(struct _cef_request_t* self,
                                                  const cef_string_t* url);
  /* Says what the load is for, such as a main frame, a script or an image. */
  cef_resource_type_t(CEF_CALLBACK* get_resource_type)(
      struct _cef_request_t* self);
  /* Says how a navigation came about, such as a followed link or a form submission. */
  cef_transition_type_t(CEF_CALLBACK* get_transition_type)(
      struct _cef_request_t* self);
  /* Use this number to recognise one request across several callbacks; the pointer is not a
     dependable key, because separate wrapper objects may stand for the same request. */
  uint64_t(CEF_CALLBACK* get_identifier)(struct _cef_request_t* self);
} cef_request_t;

cef_request_t* cef_request_create(void);

/* Describes an answer. A resource handler fills one in during get_response_headers, and a
   cef_urlrequest_t hands one out through get_response. */
typedef struct _cef_response_t {
  cef_base_ref_counted_t base;
  int(CEF_CALLBACK* is_read_only)(struct _cef_response_t* self);
  cef_errorcode_t(CEF_CALLBACK* get_error)(struct _cef_response_t* self);
  /* Lets a resource handler fail the load from get_response_headers with a chosen network error.
     This is separate from the HTTP status, which describes an answer that did arrive. */
  void(CEF_CALLBACK* set_error)(struct _cef_response_t* self,
                                cef_errorcode_t error);
  int(CEF_CALLBACK* get_status)(struct _cef_response_t* self);
  void(CEF_CALLBACK* set_status)(struct _cef_response_t* self, int status);
  cef_string_userfree_t(CEF_CALLBACK* get_status_text)(
      struct _cef_response_t* self);
  void(CEF_CALLBACK* set_status_text)(struct _cef_response_t* self,
                                      const cef_string_t* statusText);
  cef_string_userfree_t(CEF_CALLBACK* get_mime_type)(
      struct _cef_response_t* self);
  /* Give the bare type, such as text/html; the character set goes through set_charset. */
  void(CEF_CALLBACK* set_mime_type)(struct _cef_response_t* self,
                                    const cef_string_t* mimeType);
  cef_string_userfree_t(CEF_CALLBACK* get_charset)(
      struct _cef_response_t* self);
  void(CEF_CALLBACK* set_charset)(struct _cef_response_t* self,
                                  const cef_string_t* charset);
  cef_string_userfree_t(CEF_CALLBACK* get_header_by_name)(
      struct _cef_response_t* self, const cef_string_t* name);
  /* overwrite works as it does on a request: 0 leaves an existing value alone. */
  void(CEF_CALLBACK* set_header_by_name)(struct _cef_response_t* self,
                                         const cef_string_t* name,
                                         const cef_string_t* value,
                                         int overwrite);
  void(CEF_CALLBACK* get_header_map)(struct _cef_response_t* self,
                                     cef_string_multimap_t headerMap);
  void(CEF_CALLBACK* set_header_map)(struct _cef_response_t* self,
                                     cef_string_multimap_t headerMap);
  /* After redirects this is the final URL, so it can differ from the one in the request. */
  cef_string_userfree_t(CEF_CALLBACK* get_url)(struct _cef_response_t* self);
  void(CEF_CALLBACK* set_url)(struct _cef_response_t* self,
                              const cef_string_t* url);
} cef_response_t;

cef_response_t* cef_response_create(void);

/* Callbacks of a resource handler that answers later. */
typedef struct _cef_resource_skip_callback_t {
  /* cont reports a 64-bit count, the same width as bytes_to_skip in the handler's skip method. */
  cef_base_ref_counted_t base;
  /* bytes_skipped > 0: skipped; <= 0: failed (an error code). */
  void(CEF_CALLBACK* cont)(struct _cef_resource_skip_callback_t* self,
                           int64_t bytes_skipped);
} cef_resource_skip_callback_t;

typedef struct _cef_resource_read_callback_t {
  /* cont reports an int, like bytes_to_read in the handler's read method, and the count must not
     exceed that size. */
  cef_base_ref_counted_t base;
  /* bytes_read > 0: data in the buffer given to read; 0: done; < 0: an
   * error code. */
  void(CEF_CALLBACK* cont)(struct _cef_resource_read_callback_t* self,
                           int bytes_read);
} cef_resource_read_callback_t;

/* Answers one request. Called on TID_IO; every call may answer now or
 * keep the callback and answer later from any thread. */
typedef struct _cef_resource_handler_t {
  /* Calls follow an order: open, then get_response_headers, then skip if the answer starts at an
     offset, then read again and again until it reports the end. State prepared in open must
     therefore last until the final read or cancel. */
  cef_base_ref_counted_t base;
  /* Return 1 with *handle_request 1 to answer now, 1 with 0 to answer
   * through callback later, 0 with 1 to cancel, 0 with 0 to use
   * process_request instead. */
  int(CEF_CALLBACK* open)(struct _cef_resource_handler_t* self,
                          struct _cef_request_t* request, int* handle_request,
                          struct _cef_callback_t* callback);
  /* Reached when open returns 0 with *handle_request 0. Return 1 and call callback->cont once the
     headers are ready, or return 0 to cancel. */
  int(CEF_CALLBACK* process_request)(struct _cef_resource_handler_t* self,
                                     struct _cef_request_t* request,
                                     struct _cef_callback_t* callback);
  /* response_length: -1 unknown; redirectUrl: set to redirect. */
  void(CEF_CALLBACK* get_response_headers)(
      struct _cef_resource_handler_t* self, struct _cef_response_t* response,
      int64_t* response_length, cef_string_t* redirectUrl);
  /* Used for range requests: for a range that starts at byte 100, bytes_to_skip is 100. Put the
     number really skipped in *bytes_skipped, or return 1 with 0 there and report it through
     callback. */
  int(CEF_CALLBACK* skip)(struct _cef_resource_handler_t* self,
                          int64_t bytes_to_skip, int64_t* bytes_skipped,
                          struct _cef_resource_skip_callback_t* callback);
  /* Return 1 with *bytes_read > 0 for data now, 1 with 0 to answer through
   * callback (data_out stays valid until then), 0 to end (*bytes_read 0)
   * or fail (*bytes_read an error code). */
  int(CEF_CALLBACK* read)(struct _cef_resource_handler_t* self, void* data_out,
                          int bytes_to_read, int* bytes_read,
                          struct _cef_resource_read_callback_t* callback);
  /* The older form of read, which goes with process_request. Its callback carries no count, so
     cont only announces that data is available and the method is then called again to fetch it. */
  int(CEF_CALLBACK* read_response)(struct _cef_resource_handler_t* self,
                                   void* data_out, int bytes_to_read,
                                   int* bytes_read,
                                   struct _cef_callback_t* callback);
  /* The request is over and no more data is wanted; stop pending work here. */
  void(CEF_CALLBACK* cancel)(struct _cef_resource_handler_t* self);
} cef_resource_handler_t;

typedef struct _cef_scheme_handler_factory_t {
  /* One factory can serve many requests, with create supplying a handler for each. It may
     therefore be in use by several requests at a time and should keep their state in the handlers. */
  cef_base_ref_counted_t base;
  /* browser and frame are null for requests without a page. A null answer
   * declines: the request goes on to the network. */
  struct _cef_resource_handler_t*(CEF_CALLBACK* create)(
      struct _cef_scheme_handler_factory_t* self,
      struct _cef_browser_t* browser, struct _cef_frame_t* frame,
      const cef_string_t* scheme_name, struct _cef_request_t* request);
} cef_scheme_handler_factory_t;

/* domain_name empty or null: every host of the scheme. Returns 1 when
 * registered. */
int cef_register_scheme_handler_factory(const cef_string_t* scheme_name,
                                        const cef_string_t* domain_name,
                                        cef_scheme_handler_factory_t* factory);
/* Returns 1 on success. It drops the factories of all schemes, since no scheme can be named. */
int cef_clear_scheme_handler_factories(void);

/* Receives the events of a cef_urlrequest_t. Each event method is passed the request, so one
   client can tell several requests apart. */
typedef struct _cef_urlrequest_client_t {
  cef_base_ref_counted_t base;
  /* The last event of a request, sent on success and on failure alike. Read get_request_status on
     the request to tell which it was. */
  void(CEF_CALLBACK* on_request_complete)(struct _cef_urlrequest_client_t* self,
                                          struct _cef_urlrequest_t* request);
  void(CEF_CALLBACK* on_upload_progress)(struct _cef_urlrequest_client_t* self,
                                         struct _cef_urlrequest_t* request,
                                         int64_t current, int64_t total);
  /* total is -1 when the size of the response is not known, so check it before working out a
     percentage. */
  void(CEF_CALLBACK* on_download_progress)(
      struct _cef_urlrequest_client_t* self, struct _cef_urlrequest_t* request,
      int64_t current, int64_t total);
  /* Delivers the body in pieces: 10 bytes may arrive as 6 and then 4. Append them in order, and
     copy them during the call because data is only lent. */
  void(CEF_CALLBACK* on_download_data)(struct _cef_urlrequest_client_t* self,
                                       struct _cef_urlrequest_t* request,
                                       const void* data, size_t data_length);
  /* Return 1 to answer through callback, at once or later, or 0 to go without credentials. isProxy
     tells whether the proxy or the server is asking. */
  int(CEF_CALLBACK* get_auth_credentials)(
      struct _cef_urlrequest_client_t* self, int isProxy,
      const cef_string_t* host, int port, const cef_string_t* realm,
      const cef_string_t* scheme, struct _cef_auth_callback_t* callback);
} cef_urlrequest_client_t;

typedef struct _cef_urlrequest_t {
  cef_base_ref_counted_t base;
  struct _cef_request_t*(CEF_CALLBACK* get_request)(
      struct _cef_urlrequest_t* self);
  struct _cef_urlrequest_client_t*(CEF_CALLBACK* get_client)(
      struct _cef_urlrequest_t* self);
  cef_urlrequest_status_t(CEF_CALLBACK* get_request_status)(
      struct _cef_urlrequest_t* self);
  /* Explains a failed or cancelled status; after success there is no error to read. */
  cef_errorcode_t(CEF_CALLBACK* get_request_error)(
      struct _cef_urlrequest_t* self);
  /* Null until response headers have arrived, so a request that failed early may have no response
     at all. */
  struct _cef_response_t*(CEF_CALLBACK* get_response)(
      struct _cef_urlrequest_t* self);
  int(CEF_CALLBACK* response_was_cached)(struct _cef_urlrequest_t* self);
  void(CEF_CALLBACK* cancel)(struct _cef_urlrequest_t* self);
} cef_urlrequest_t;

/* A request outside any page (the frame's create_urlrequest ties one to a
 * page). */
cef_urlrequest_t* cef_urlrequest_create(
    struct _cef_request_t* request, struct _cef_urlrequest_client_t* client,
    struct _cef_request_context_t* request_context);

/* Cross-origin allow list: source_origin may reach target_protocol://
 * target_domain (and its subdomains when allowed). Answers 1 when
 * recorded. */
int cef_add_cross_origin_whitelist_entry(const cef_string_t* source_origin,
                                         const cef_string_t* target_protocol,
                                         const cef_string_t* target_domain,
                                         int allow_target_subdomains);
/* Pass the same four values that were given to the add function, including
   allow_target_subdomains, because they identify the entry. */
int cef_remove_cross_origin_whitelist_entry(const cef_string_t* source_origin,
                                            const cef_string_t* target_protocol,
                                            const cef_string_t* target_domain,
                                            int allow_target_subdomains);
int cef_clear_cross_origin_whitelist(void);

#ifdef __cplusplus
}
#endif

#endif  /* BROWSER_CEF_ENGINE_CEF_REQUEST_H_ */
