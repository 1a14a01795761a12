#pragma once
// The engine layer's inner seam: DevTools commands and events on Chromium's
// pipe, by session, for the modules of the layer that route requests
// (scheme handler factories, resource handlers, URL requests, auth) and for
// tests. Messages are Dictionary trees (core/dictionary.h) read from and
// written as JSON.
//
// Threads: events and replies arrive on TID_IO, the pipe's reader, in pipe
// order. Code on TID_IO must not wait for a reply (use the callback form);
// every other thread may.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "browser/cef/engine/cef.h"

namespace browser::cef::engine {

// A reply: result is the "result" object (a Dictionary handle owned by the
// layer, valid during the callback only), or null with error set to the
// protocol's message ("pipe closed" when Chromium went away).
using ReplyFunction = std::function<void(void* result, std::string_view error)>;

// Sends method with params (JSON object text; empty: none) on a session
// (empty: the browser's own). The reply reaches on_reply on TID_IO. False
// when the engine is not running (on_reply is then not called).
bool SendCommand(std::string_view session_id, std::string_view method, std::string_view params_json,
                 ReplyFunction on_reply = {});

// Sends and waits (not on TID_IO) up to timeout_ms. On success *result gets
// a new Dictionary with the result (release with Dictionary_Release) when
// result is not null. False with *error set on failure or time-out.
bool SendCommandSync(std::string_view session_id, std::string_view method, std::string_view params_json,
                     void** result, std::string* error, int timeout_ms = 10000);

// An event hook sees every event whose method starts with its prefix, on
// TID_IO, before the layer's own handling; params is the event's "params"
// (valid during the call). Answer true to consume the event.
using EventHook = std::function<bool(std::string_view session_id, std::string_view method, void* params)>;
int AddEventHook(std::string_view method_prefix, EventHook hook);
void RemoveEventHook(int id);

// Called on a page's session after Page/Runtime are enabled and before its
// first navigation, on TID_UI (for popups too: they stay paused until it
// returns); commands sent from it with SendCommand land before the page
// loads anything. One hook; empty clears it.
using SessionSetupHook = std::function<void(std::string_view session_id, cef_browser_t* browser)>;
void SetSessionSetupHook(SessionSetupHook hook);

// The browser of a page session (one reference) or null.
cef_browser_t* BrowserForSession(std::string_view session_id);
// The frame of a browser by DevTools frame id (one reference), or null.
cef_frame_t* FrameForId(cef_browser_t* browser, std::string_view frame_id);
// The origin of that frame's document as the pipe last gave it, kept in
// the pipe's order ("" when unknown, "null" when opaque); takes the
// reference.
std::string FrameOriginOf(cef_browser_t* browser, std::string_view frame_id);
// The DevTools ids behind a browser and a frame ("" when unknown).
std::string SessionOf(cef_browser_t* browser);
std::string TargetOf(cef_browser_t* browser);
std::string FrameIdOf(cef_frame_t* frame);

// A JSON string literal (quoted, escaped) for building params.
std::string JsonQuote(std::string_view text);
// Network error code of a DevTools error text ("net::ERR_ABORTED",
// "ERR_ABORTED" or "Aborted"); ERR_FAILED when unknown.
cef_errorcode_t ErrorFromText(std::string_view text);
// The Fetch.failRequest reason of an error code ("Failed" when none fits).
std::string_view FailReasonOf(cef_errorcode_t error);
// The resource type of a DevTools resource type ("Document", "XHR"...);
// RT_SUB_RESOURCE when unknown. Documents are RT_MAIN_FRAME for a main
// frame, else RT_SUB_FRAME.
cef_resource_type_t ResourceTypeOf(std::string_view devtools_type, bool main_frame);

// Environment handed to every Chromium child: the switches the browser-
// process handler appended (a JSON array of "--name[=value]" texts) and the
// path of a 4-byte shared counter of child launches, both for the helper.
inline constexpr const char* kChildSwitchesEnv = "KL_ENGINE_CHILD_SWITCHES";
inline constexpr const char* kChildCounterEnv = "KL_ENGINE_CHILD_COUNTER";

}  // namespace browser::cef::engine
