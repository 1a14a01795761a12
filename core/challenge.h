#pragma once
// The credential broker. A part that meets a challenge (a server's 401, a
// proxy's 407, encrypted content that needs a password) never prompts
// anybody itself: it fires "Challenge" "Request" with a request dictionary
// and observes "Challenge" "Response" from its own sender id. In the user
// interface process the broker answers from the answers it remembers, or
// asks the page ("Challenge" "PromptRequest", one prompt at a time) and
// delivers the page's "PromptResponse" to every waiting requester whose
// request matches. It runs on notifications only, so requesters in the
// elevated worker reach it through the notification end point.
//
// Requests and answers are matched by "filter" ("webgetserver",
// "webgetproxy": also "host", "realm", "type", "scheme" and "port";
// "storagedecrypt": also "host"), so an answer given for https://h never
// reaches http://h. Prompts carry no password. A request or answer with a
// missing or unknown filter is logged and dropped.

#include <cstdint>

// Dictionary keys of requests and answers.
namespace core::challenge_key {
inline constexpr const char* kFilter = "filter";
inline constexpr const char* kType = "type";
inline constexpr const char* kHost = "host";
inline constexpr const char* kRealm = "realm";
inline constexpr const char* kScheme = "scheme";
inline constexpr const char* kPort = "port";
inline constexpr const char* kUsername = "username";
inline constexpr const char* kPassword = "password";
inline constexpr const char* kAttempt = "attempt";
inline constexpr const char* kCancel = "cancel";
inline constexpr const char* kInvalid = "invalid";
inline constexpr const char* kIsRemote = "isRemote";
}  // namespace core::challenge_key

inline constexpr uint32_t kChallengeMemberClassId = 0xfddf4f14;

// worker: this process is the elevated worker (no prompts, no observers).
// A second init, or a remove without init, ends the process.
bool Challenge_Init(bool worker);
bool Challenge_Remove();
// Fires "Challenge" "Request" (after a delay of 0) with senderId as sender;
// the requester observes "Challenge" "Response" from senderId first.
bool Challenge_Request(void* info, const char* senderId);
// Merges a remembered answer that matches info into out; no prompt.
bool Challenge_ResponseFind(void* info, void* out);
// Marks the remembered answer that matches info as invalid.
bool Challenge_ResponseInvalidate(void* info);
