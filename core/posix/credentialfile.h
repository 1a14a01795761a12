#pragma once
// The credential file store: one file per target in a directory shared with
// processes that cannot reach the Secret Service (the elevated worker).
//
// A target's file is "<directory><sha-1 of the target>.cred", mode 0600,
// holding the user name and the password line. The password line is written
// enciphered with a key kept in "<directory without its slash>.key" (0600,
// beside the directory so that every process sharing it finds it), with the
// target and the user name bound in; a plain password line is still read.
// Files are replaced whole (a new file renamed into place). Anything at a
// file's name that is not a plain file of this user (for root: also of the
// store's owner), or that others may write, is refused at once and logged.

#include <optional>

#include "core/credentials.h"

// Sets the directory when none is set yet; a "/" is added unless the text
// ends in "/" or "\". False when already set or empty.
bool PlatformPosix_SetCredentialStorage(const char* directory);
bool PlatformPosix_SetCredential(const char* target, const char* user, const char* password);
std::optional<PlatformCredential> PlatformPosix_GetCredential(const char* target);
bool PlatformPosix_SetWebCredential(int kind, const char* host, const char* realm, const char* user,
                                    const char* password);
std::optional<PlatformCredential> PlatformPosix_GetWebCredential(int kind, const char* host, const char* realm);

namespace core::internal {
// The file that holds a target ("" without a directory).
std::string CredentialFilePath(const char* target);
// The key file of the current directory ("" without a directory).
std::string CredentialKeyPath();
// Test seams: forget the directory; replace the pause between open attempts.
void ResetCredentialStorage();
using CredentialSleep = void (*)(int milliseconds);
void SetCredentialSleep(CredentialSleep sleep);  // null: the real sleep
}  // namespace core::internal
