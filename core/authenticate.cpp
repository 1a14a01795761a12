// Stand-in for the trust service's switch: checks are always on.
#include "core/authenticate.h"

bool Authenticate_Enabled() { return true; }
