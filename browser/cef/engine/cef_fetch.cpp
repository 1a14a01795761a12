// Stand-in for the request routing: nothing is routed, every request goes
// to the network as Chromium would send it. Each entry point fails safe
// and says so in the log.

#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/fetch.h"
#include "core/log.h"

namespace {

// Internal linkage lets cef_standin.cpp keep its own Missing without a clash at link time. The
// name goes in as an argument to a fixed format, so it is never read as a format itself.
void Missing(const char* what) { core::LogWarning("Chromium engine: request routing not built (%s)", what); }

}  // namespace

cef_urlrequest_t* browser::cef::engine::CreateFrameUrlRequest(cef_frame_t*, cef_request_t* request,
                                                              cef_urlrequest_client_t* client) {
  Missing("create_urlrequest");
  // Each object argument carries one reference that now belongs to this function. Starting nothing
  // does not change that: without these releases both objects would leak.
  if (request) request->base.release(&request->base);
  if (client) client->base.release(&client->base);
  return nullptr;
}

extern "C" {

int cef_register_scheme_handler_factory(const cef_string_t*, const cef_string_t*,
                                        cef_scheme_handler_factory_t* factory) {
  Missing("cef_register_scheme_handler_factory");
  if (factory) factory->base.release(&factory->base);
  // 0 tells the caller that the scheme was not registered, so it must not expect factory->create
  // to be called.
  return 0;
}

// Registration above keeps no factory, so there is nothing to clear and success is the true
// answer.
int cef_clear_scheme_handler_factories(void) { return 1; }

cef_request_t* cef_request_create(void) {
  Missing("cef_request_create");
  return nullptr;
}

cef_response_t* cef_response_create(void) {
  Missing("cef_response_create");
  return nullptr;
}

cef_post_data_t* cef_post_data_create(void) {
  Missing("cef_post_data_create");
  return nullptr;
}

cef_post_data_element_t* cef_post_data_element_create(void) {
  Missing("cef_post_data_element_create");
  return nullptr;
}

cef_urlrequest_t* cef_urlrequest_create(cef_request_t* request, cef_urlrequest_client_t* client,
                                        cef_request_context_t*) {
  Missing("cef_urlrequest_create");
  // Takes over the same two references as CreateFrameUrlRequest. No client method is called
  // afterwards, so the null result is the caller's only sign of failure.
  if (request) request->base.release(&request->base);
  if (client) client->base.release(&client->base);
  return nullptr;
}

int cef_add_cross_origin_whitelist_entry(const cef_string_t*, const cef_string_t*, const cef_string_t*, int) {
  Missing("cef_add_cross_origin_whitelist_entry");
  return 0;
}

int cef_remove_cross_origin_whitelist_entry(const cef_string_t*, const cef_string_t*, const cef_string_t*, int) {
  // The add function records nothing, so there is no entry to remove.
  return 0;
}

int cef_clear_cross_origin_whitelist(void) { return 1; }

}  // extern "C"
