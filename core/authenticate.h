#pragma once
// The trust service. Its switch lives in core/authenticateflag.h.

#include "core/authenticateflag.h"
