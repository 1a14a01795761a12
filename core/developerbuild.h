#pragma once
// Whether this program is a developer build (configured with
// KL_DEVELOPER_BUILD): only such a build honours the switches that weaken
// security and opens the browser's developer tools. Any thread may read it.

bool DeveloperBuild_Enabled();

namespace core::internal {
// Test seam: a test program plays a developer build (or not) without being
// compiled as one.
void SetDeveloperBuild(bool on);
}  // namespace core::internal
