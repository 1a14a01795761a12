#pragma once
// The security switch of the trust layer: whether signature and certificate
// checks run. It is on unless the workflow application turns it off (a
// developer build's "disablesecurity"). While it is off, store trust
// questions, RSA signature checks and code-signature checks answer success
// without checking. It lives apart from the trust context so that the stores
// and signature formats the context builds on can read it.
//
// Any thread may read it; it is set during start-up.

// Whether trust checks are on. Interop plug-ins are handed this function by
// name, so that they follow the host's switch.
bool Authenticate_Enabled();
// Always true.
bool Authenticate_SetEnabled(bool enabled);
