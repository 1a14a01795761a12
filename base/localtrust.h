#pragma once
// Whether a local file or folder can be changed by a user other than this
// process's. The installed metafile is read unsigned and decides what the
// cleanup and an erase delete; an elevated process that trusted a folder
// another user can write would erase whatever that user names. Such a path
// is to be treated as missing.

#include <string>

namespace base {

// True when the path, or any folder above it, is owned by someone other
// than this user or root, or is writable by group or others. A folder above
// the path may be world-writable when it has the sticky bit (as /tmp): its
// entries of other owners stay theirs. The path as named is judged, and so
// is where its links lead. A path that does not exist yet is judged by the
// folders above it. why gets the offending path with its owner and mode.
bool LocalTrust_IsWritableByOthers(const std::string& path, std::string* why = nullptr);

}  // namespace base
