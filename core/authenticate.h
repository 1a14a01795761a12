#pragma once
// The trust service's switch for signature and certificate checks.

// Whether trust checks are on. Until the trust service lands this answers
// true: every check stays on.
bool Authenticate_Enabled();
