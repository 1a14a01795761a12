#include "browser/cef/schemehandlerfactory.h"

#include <string>

#include "browser/cef/cefinterop.h"
#include "browser/cef/cefskinloader.h"
#include "browser/cef/engine/object.h"
#include "browser/cef/engine/request.h"
#include "browser/cef/regexheaderfilter.h"
#include "browser/cef/resourceloader.h"
#include "browser/cef/scopedcefstring.h"
#include "browser/cef/scopedrefptr.h"
#include "core/dictionary.h"
#include "core/url.h"
#include "skin/skinapp.h"

namespace browser::cef::SchemeHandlerFactory {
namespace {

std::string FrameUrl(cef_frame_t* frame) {
  return frame && frame->get_url ? ScopedCefString(frame->get_url(frame)).ToUtf8() : std::string();
}

bool IsSkinPage(const std::string& url) {
  return !url.empty() && (SkinApp_IsContentUrl(url.c_str()) || SkinApp_IsDevServer(url.c_str()));
}

// Interop answers the skin's own script only. Never a navigation: another
// origin may navigate a skin window or submit a form into it. And only a
// request the skin's document started: the requesting frame's document is
// the skin's by its origin as the engine heard it (a skin page loaded
// sandboxed is not), and so is the origin the request itself names, when
// it names one (a beacon of the frame's earlier document, say).
bool IsSkinsOwnRequest(cef_frame_t* frame, cef_request_t* request) {
  const cef_resource_type_t type = request->get_resource_type(request);
  if (type == RT_MAIN_FRAME || type == RT_SUB_FRAME) return false;
  if (!IsFrameOriginAllowed(frame) || !IsSkinPage(engine::RequestInitiator(request))) return false;
  engine::CefString name("Origin");
  const std::string origin = ScopedCefString(request->get_header_by_name(request, name.get())).ToUtf8();
  return origin.empty() || IsSkinPage(origin);
}

cef_resource_handler_t* Route(cef_browser_t* browser, cef_frame_t* frame, cef_request_t* request) {
  if (!frame || !request) return nullptr;
  const std::string url = ScopedCefString(request->get_url(request)).ToUtf8();
  if (SkinApp_IsContentUrl(url.c_str())) {
    if (URL_ParsePath(url.c_str(), false).starts_with("/instances/"))
      return IsSkinsOwnRequest(frame, request) ? CEFInteropStart(url, request, browser) : nullptr;
    return SkinLoaderStart(url, request);
  }
  if (URL_CompareHosts(url.c_str(), "interop"))
    return IsSkinsOwnRequest(frame, request) ? CEFInteropStart(url, request, browser) : nullptr;
  if (frame->is_main(frame)) return ResourceLoader::Start(url, frame, request);
  ScopedRefPtr<cef_frame_t> parent(frame->get_parent(frame));
  if (parent && IsSkinPage(FrameUrl(parent.get()))) return ResourceLoader::Start(url, frame, request);
  return nullptr;
}

// Process-wide and never freed: its counting entries do nothing.
cef_scheme_handler_factory_t MakeFactory() {
  cef_scheme_handler_factory_t factory{};
  factory.base.size = sizeof factory;
  factory.base.add_ref = [](cef_base_ref_counted_t*) {};
  factory.base.release = [](cef_base_ref_counted_t*) { return 0; };
  factory.base.has_one_ref = [](cef_base_ref_counted_t*) { return 0; };
  factory.base.has_at_least_one_ref = [](cef_base_ref_counted_t*) { return 1; };
  factory.create = [](cef_scheme_handler_factory_t*, cef_browser_t* browser, cef_frame_t* frame,
                      const cef_string_t*, cef_request_t* request) -> cef_resource_handler_t* {
    // What the engine hands in is released before the answer goes back.
    ScopedRefPtr<cef_browser_t> heldBrowser(browser);
    ScopedRefPtr<cef_frame_t> heldFrame(frame);
    ScopedRefPtr<cef_request_t> heldRequest(request);
    return Route(browser, frame, request);
  };
  return factory;
}

cef_scheme_handler_factory_t g_factory = MakeFactory();

}  // namespace

cef_scheme_handler_factory_t* Get() { return &g_factory; }

bool Register(void* cefConfig) {
  engine::CefString http("http"), https("https");
  const bool registered = cef_register_scheme_handler_factory(http.get(), nullptr, &g_factory) &&
                          cef_register_scheme_handler_factory(https.get(), nullptr, &g_factory);
  void* item = nullptr;
  if (cefConfig && Dictionary_ItemFindByKey(cefConfig, "responseHeaders", nullptr, &item) &&
      Dictionary_ItemGetType(cefConfig, item) == core::dictionary_kind::kList) {
    void* list = nullptr;
    if (Dictionary_ItemGetDictionaryHandle(cefConfig, item, &list) && list) RegexHeaderFilter::Init(list);
    Dictionary_Remove(cefConfig, &item);
  }
  return registered;
}

void Clear() { cef_clear_scheme_handler_factories(); }

bool IsFrameOriginAllowed(cef_frame_t* frame) { return IsSkinPage(FrameUrl(frame)); }

}  // namespace browser::cef::SchemeHandlerFactory
