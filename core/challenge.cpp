/*
 * Brokers credentials by notification between requesters and a page that prompts for them.
 * OnRequest queues a "Request" and answers it from the remembered answers when one fits; otherwise
 * MaybePrompt picks a "PromptRequest", one at a time. OnPromptResponse remembers the reply,
 * delivers it as "Response" to each waiting request it matches, and moves on to the next prompt.
 * The state sits in g_challenge under its mutex; outgoing messages are collected as copies while
 * it is held and sent by Send after it is released. Challenge_Init must run first, and in a worker
 * it adds no observers.
 */
#include "core/challenge.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/str.h"

namespace core {

namespace {

namespace key = challenge_key;

enum class Filter { kNone, kWebServer, kWebProxy, kStorageDecrypt };

// A remembered answer.
struct ChallengeMember {
  uint32_t class_id = kChallengeMemberClassId;
  void* answer = nullptr;
  // Prompt responses stored in this member so far; the next prompt carries it as the attempt
  // number.
  int answers = 0;
};

// request is an owned copy, released when an answer matches it or ForgetAll runs; sender addresses
// the "Response".
struct Waiting {
  void* request;
  std::string sender;
};

struct Broker {
  std::recursive_mutex mutex;
  bool initialized = false;
  bool worker = false;
  // While true, further requests just queue up. A prompt response, Challenge_ResponseFind,
  // Challenge_ResponseInvalidate and ForgetAll clear it.
  bool prompt_outstanding = false;
  std::vector<Waiting> waiting;
  // Growing or shrinking this vector invalidates pointers from FirstMatchingMember.
  std::vector<ChallengeMember> members;
};

Broker g_challenge;

// The caller owns the result; a null info gives an empty dictionary.
void* Copy(void* info) {
  void* copy = Dictionary_Create();
  if (info) Dictionary_Merge(copy, info, 0);
  return copy;
}

// The view points into the dictionary, so use it before that changes or is released. present tells
// a missing key from an empty text.
std::string_view Text(void* info, const char* name, bool* present = nullptr) {
  const char* text = nullptr;
  int length = 0;
  const bool found = info && Dictionary_GetBufferPtrByKey(info, name, &text, &length) && text;
  if (present) *present = found;
  return found ? std::string_view(text, static_cast<size_t>(length)) : std::string_view();
}

// The filter of a payload; outside input, so a bad one is refused, not fatal.
Filter FilterOf(void* info, bool log) {
  bool present = false;
  const std::string_view filter = Text(info, key::kFilter, &present);
  const StringCaseEqualTo eq;
  if (present && eq(filter, "webgetserver")) return Filter::kWebServer;
  if (present && eq(filter, "webgetproxy")) return Filter::kWebProxy;
  if (present && eq(filter, "storagedecrypt")) return Filter::kStorageDecrypt;
  if (log) {
    if (!present)
      LogError("Challenge: dictionary missing filter key; dropped");
    else
      LogError("Challenge: unknown filter value (%s); dropped", std::string(filter).c_str());
  }
  return Filter::kNone;
}

// Keys present in both and equal; the origin keys may also be missing in
// both (answers made before they existed).
bool SameKey(void* a, void* b, const char* name, bool mayBeMissing) {
  bool inA = false, inB = false;
  const std::string_view va = Text(a, name, &inA);
  const std::string_view vb = Text(b, name, &inB);
  // With mayBeMissing, a port absent on both sides matches, but a port on one side only does not.
  if (!inA && !inB) return mayBeMissing;
  return inA && inB && va == vb;
}

// Server and proxy answers are tied to host, realm, type, scheme and port, so a password given for
// one origin is not handed to another. Storage decryption goes by host alone.
bool Matches(void* request, void* answer) {
  const Filter filter = FilterOf(request, false);
  if (filter == Filter::kNone || !SameKey(request, answer, key::kFilter, false)) return false;
  if (!SameKey(request, answer, key::kHost, false)) return false;
  if (filter == Filter::kStorageDecrypt) return true;
  return SameKey(request, answer, key::kRealm, false) && SameKey(request, answer, key::kType, false) &&
         SameKey(request, answer, key::kScheme, true) && SameKey(request, answer, key::kPort, true);
}

ChallengeMember* FirstMatchingMember(void* request) {
  for (ChallengeMember& member : g_challenge.members)
    if (Matches(request, member.answer)) return &member;
  return nullptr;
}

struct Delivery {
  std::string sender;
  void* answer;
};

// Under the mutex: takes every waiting request the answer matches.
void CollectDeliveries(void* answer, std::vector<Delivery>& out) {
  for (auto it = g_challenge.waiting.begin(); it != g_challenge.waiting.end();) {
    if (!Matches(it->request, answer)) {
      ++it;
      continue;
    }
    // Each requester gets its own copy: Send releases them one by one, and a cancelled answer is
    // freed before Send runs.
    out.push_back({it->sender, Copy(answer)});
    Dictionary_Release(&it->request);
    it = g_challenge.waiting.erase(it);
  }
}

struct Prompt {
  std::string sender;
  void* request = nullptr;
};

// Under the mutex: the prompt for the first waiting request, when none is
// outstanding. The page never sees a password.
Prompt MaybePrompt() {
  Prompt prompt;
  if (g_challenge.prompt_outstanding || g_challenge.waiting.empty()) return prompt;
  // Set under the mutex, so two threads cannot both start a prompt. The request itself stays in
  // waiting until an answer matches it.
  g_challenge.prompt_outstanding = true;
  Waiting& first = g_challenge.waiting.front();
  prompt.sender = first.sender;
  prompt.request = Copy(first.request);
  Dictionary_RemoveByKey(prompt.request, key::kPassword);
  const ChallengeMember* member = FirstMatchingMember(first.request);
  // 0 without a remembered answer; 2, for example, after two responses, even if the answer has
  // since been marked invalid.
  Dictionary_SetIntByKey(prompt.request, key::kAttempt, member ? member->answers : 0);
  return prompt;
}

// Outside the mutex: observers may come back into the broker.
void Send(std::vector<Delivery>& deliveries, Prompt& prompt) {
  for (Delivery& d : deliveries) {
    NotificationCenter_Fire("Challenge", "Response", d.sender.c_str(), d.answer);
    Dictionary_Release(&d.answer);
  }
  if (prompt.request) {
    NotificationCenter_FireAfterDelay("Challenge", "PromptRequest", prompt.sender.c_str(), 0, prompt.request);
    Dictionary_Release(&prompt.request);
  }
}

bool OnRequest(void*, const char*, const char*, const char* sender, void* info) {
  Assert(g_challenge.initialized, "g_challenge.initialized", "Challenge not initialized");
  if (FilterOf(info, true) == Filter::kNone) return true;
  std::vector<Delivery> deliveries;
  Prompt prompt;
  {
    std::lock_guard lock(g_challenge.mutex);
    void* request = Copy(info);
    // Queued before the lookup, so CollectDeliveries finds this request too.
    g_challenge.waiting.push_back({request, sender ? sender : ""});
    if (ChallengeMember* member = FirstMatchingMember(request)) {
      const bool invalid = Dictionary_GetBooleanByKey(member->answer, key::kInvalid).value_or(false);
      // The remembered answer may be exactly what just failed.
      const bool sameAsTried = Text(member->answer, key::kUsername) == Text(request, key::kUsername) &&
                               Text(member->answer, key::kPassword) == Text(request, key::kPassword);
      // A request carries the credentials it tried. With "ann" and "x" remembered, a request that
      // tried that pair waits for a prompt, while one that tried none gets the answer at once.
      // Missing texts read as empty, so where neither side has a username the password decides.
      if (!invalid && !sameAsTried) CollectDeliveries(member->answer, deliveries);
    }
    prompt = MaybePrompt();
  }
  Send(deliveries, prompt);
  return true;
}

bool OnPromptResponse(void*, const char*, const char*, const char*, void* info) {
  Assert(g_challenge.initialized, "g_challenge.initialized", "Challenge not initialized");
  Assert(!g_challenge.worker, "!g_challenge.worker", "Response called in worker environment");
  if (FilterOf(info, true) == Filter::kNone) return true;
  const bool cancel = Dictionary_GetBooleanByKey(info, key::kCancel).value_or(false);
  std::vector<Delivery> deliveries;
  Prompt prompt;
  {
    std::lock_guard lock(g_challenge.mutex);
    // Cleared before MaybePrompt below, which would otherwise send nothing.
    g_challenge.prompt_outstanding = false;
    ChallengeMember* member = FirstMatchingMember(info);
    if (member) {
      // Updated in place, so the count of answers carries on. Dropping the invalid mark lets
      // OnRequest hand the answer out again.
      Dictionary_Sync(member->answer, info, nullptr, nullptr);
      Dictionary_RemoveByKey(member->answer, key::kInvalid);
    } else {
      g_challenge.members.push_back(ChallengeMember{kChallengeMemberClassId, Copy(info), 0});
      // Taken after push_back, which may move the members.
      member = &g_challenge.members.back();
    }
    Dictionary_RemoveByKey(member->answer, key::kIsRemote);
    ++member->answers;
    // One response can settle several requests: two waiting for the same origin and realm both get
    // it, and neither is prompted for again.
    CollectDeliveries(member->answer, deliveries);
    if (cancel) {
      // Delivered, never remembered.
      for (auto it = g_challenge.members.begin(); it != g_challenge.members.end(); ++it) {
        if (&*it != member) continue;
        // The deliveries are copies and outlive this. The count goes with the member, so the next
        // prompt for the same keys starts at attempt 0. member must not be used after the erase.
        Dictionary_Release(&it->answer);
        g_challenge.members.erase(it);
        break;
      }
    }
    // If the response matched no waiting request, the first one is prompted for again.
    prompt = MaybePrompt();
  }
  Send(deliveries, prompt);
  return true;
}

// Call with the mutex held. A prompt flag left set would hold back the first prompt after a new
// Challenge_Init.
void ForgetAll() {
  for (Waiting& w : g_challenge.waiting) Dictionary_Release(&w.request);
  g_challenge.waiting.clear();
  for (ChallengeMember& m : g_challenge.members) Dictionary_Release(&m.answer);
  g_challenge.members.clear();
  g_challenge.prompt_outstanding = false;
}

}  // namespace

}  // namespace core

using core::g_challenge;

bool Challenge_Init(bool worker) {
  std::lock_guard lock(g_challenge.mutex);
  core::Assert(!g_challenge.initialized, "!g_challenge.initialized", "Challenge already initialized");
  g_challenge.initialized = true;
  g_challenge.worker = worker;
  if (!worker) {
    NotificationCenter_AddObserver("Challenge", "Request", nullptr, core::OnRequest);
    NotificationCenter_AddObserver("Challenge", "PromptResponse", nullptr, core::OnPromptResponse);
  }
  return true;
}

bool Challenge_Remove() {
  std::lock_guard lock(g_challenge.mutex);
  core::Assert(g_challenge.initialized, "g_challenge.initialized", "Challenge not initialized");
  // Tested before worker is reset below, so observers are removed just where Challenge_Init added
  // them.
  if (!g_challenge.worker) {
    NotificationCenter_RemoveObserver("Challenge", "Request", nullptr, core::OnRequest);
    NotificationCenter_RemoveObserver("Challenge", "PromptResponse", nullptr, core::OnPromptResponse);
  }
  core::ForgetAll();
  g_challenge.initialized = false;
  g_challenge.worker = false;
  return true;
}

// The result says nothing about an answer, which comes as a "Response" notification addressed to
// senderId. A bad filter is dropped later, in OnRequest, and not reported here.
bool Challenge_Request(void* info, const char* senderId) {
  core::CheckPointer(info);
  core::CheckPointer(senderId);
  return NotificationCenter_FireAfterDelay("Challenge", "Request", senderId, 0, info);
}

// Looks in the remembered answers without queueing or prompting, and ends the outstanding prompt
// even when nothing is found. An answer marked invalid is returned too, its mark included.
bool Challenge_ResponseFind(void* info, void* out) {
  core::CheckPointer(info);
  core::CheckPointer(out);
  std::lock_guard lock(g_challenge.mutex);
  core::Assert(!g_challenge.worker, "!g_challenge.worker", "Unable to find response in worker process");
  g_challenge.prompt_outstanding = false;
  core::ChallengeMember* member = core::FirstMatchingMember(info);
  if (!member) return false;
  // The answer's values replace those out has under the same keys.
  Dictionary_Merge(out, member->answer, core::merge_flags::kOverwrite);
  return true;
}

bool Challenge_ResponseInvalidate(void* info) {
  core::CheckPointer(info);
  std::lock_guard lock(g_challenge.mutex);
  g_challenge.prompt_outstanding = false;
  core::ChallengeMember* member = core::FirstMatchingMember(info);
  if (!member) return false;
  // Marked, not erased: OnRequest stops handing the answer out, yet its count survives for the
  // next prompt's attempt number.
  Dictionary_SetBooleanByKey(member->answer, core::challenge_key::kInvalid, true);
  return true;
}
