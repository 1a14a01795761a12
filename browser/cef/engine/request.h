#pragma once
// The engine's request, response and upload-data objects behind
// cef_request_create and its kin, and the plain values the request routing
// reads from and writes into them. The routing builds a request from every
// paused network request of a page; handlers read and change it through its
// table.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/object.h"


namespace browser::cef::engine {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One network request as the page sent it: what the engine reads from a
// paused request, and what it sends on when the request continues.
struct RequestData {
  std::string url;
  std::string method = "GET";
  HeaderList headers;  // in the page's order; Referer travels as a header
  std::string referrer;
  cef_referrer_policy_t referrer_policy = REFERRER_POLICY_DEFAULT;
  std::string first_party;
  int flags = 0;
  cef_resource_type_t resource_type = RT_SUB_RESOURCE;
  std::vector<std::string> post_elements;  // bytes elements
  bool has_post = false;                   // a body, whether or not its bytes came
  bool post_excluded = false;              // the body was announced but not handed over
  // The origin of the document that asked for it, as the pipe last gave
  // the requesting frame's ("" when unknown, "null" when opaque).
  std::string initiator;
};

// A new request (one reference) holding data, read-only when asked.
cef_request_t* NewRequest(RequestData data, bool readOnly);
// What a request holds now.
RequestData ReadRequest(cef_request_t* request);
void SetRequestReadOnly(cef_request_t* request, bool readOnly);
// A request's initiator (see RequestData) without copying the rest.
std::string RequestInitiator(cef_request_t* request);

// A response's fields as plain values.
struct ResponseData {
  int error = 0;
  int status = 0;
  std::string status_text;
  std::string mime_type;
  std::string charset;
  HeaderList headers;
  std::string url;
};
cef_response_t* NewResponse(ResponseData data, bool readOnly);
ResponseData ReadResponse(cef_response_t* response);
void SetResponseReadOnly(cef_response_t* response, bool readOnly);

// Header lists and multimaps.
HeaderList ReadMultimap(cef_string_multimap_t map);
void FillMultimap(cef_string_multimap_t map, const HeaderList& headers);
// The value of the first header of that name (ASCII case ignored).
const std::string* FindHeader(const HeaderList& headers, std::string_view name);
void SetHeader(HeaderList& headers, std::string_view name, std::string_view value, bool overwrite);
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// The referrer policies by their page names ("no-referrer-when-downgrade"
// and so on); unknown names give the default.
cef_referrer_policy_t ReferrerPolicyFromName(std::string_view name);
const char* ReferrerPolicyName(cef_referrer_policy_t policy);

// Sets an engine string from UTF-8 text.
void SetCefString(cef_string_t* target, std::string_view text);

}  // namespace browser::cef::engine
