/* The Chromium engine layer: a flat C interface in the shape the browser
 * host expects (reference-counted structures of function pointers, UTF-16
 * strings), implemented over Chromium run windowless through its DevTools
 * protocol on a private pipe. Include this header; the topic headers beside
 * it hold the declarations. */
#ifndef BROWSER_CEF_ENGINE_CEF_H_
#define BROWSER_CEF_ENGINE_CEF_H_

#include "browser/cef/engine/cef_base.h"
#include "browser/cef/engine/cef_values.h"
#include "browser/cef/engine/cef_request.h"
#include "browser/cef/engine/cef_v8.h"
#include "browser/cef/engine/cef_browser.h"
#include "browser/cef/engine/cef_app.h"

#endif  /* BROWSER_CEF_ENGINE_CEF_H_ */
