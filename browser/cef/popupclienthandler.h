#pragma once
// The client of a popup browser opened from a skin page: it places the
// popup's window from the features the page asked for, gives it the skin
// window's title and frame, and hands every policy decision back to the
// skin window's client handler, which it tells when the popup opens and
// closes.

#include "browser/cef/engine/cef.h"
#include "browser/cef/scopedrefptr.h"

namespace browser::cef {

class ClientHandler;

class PopupClientHandler {
 public:
  // A new handler (count 1) holding a reference to parent and a copy of
  // the features.
  static PopupClientHandler* Create(ClientHandler* parent, const cef_popup_features_t* features);

  virtual bool GetShowDeveloperTools() = 0;
  virtual void SetShowDeveloperTools(bool show) = 0;
  virtual void AddRef() = 0;
  // True when this was the last reference.
  virtual bool Release() = 0;
  // The engine's client (one new reference).
  virtual cef_client_t* GetClient() = 0;

 protected:
  virtual ~PopupClientHandler() = default;
};

// A popup decision handed to the engine: the popup's client goes out in
// client (popup's reference is used up), or none cancels the popup. True
// cancels, as the engine's popup callback answers.
bool GivePopupClient(PopupClientHandler* popup, ScopedRefPtr<cef_client_t>& client);

}  // namespace browser::cef
