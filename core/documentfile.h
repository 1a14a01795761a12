#pragma once
// The file behind one load or save of a document (JSON, YAML, INI, XML,
// property lists): the file handle opened in one attempt, so a reader
// answers at once, with no log line of its own for a missing file, and a
// save that never makes missing folders.

#include <string>
#include <string_view>

#include "core/stream.h"

namespace core {

class DocumentFile {
 public:
  DocumentFile();
  // Closes the file when it is still open.
  ~DocumentFile();
  DocumentFile(const DocumentFile&) = delete;
  DocumentFile& operator=(const DocumentFile&) = delete;

  // mode: core::file_mode bits. With kWrite a missing file is created, only
  // in a folder that exists. A path ending in "/" opens only a folder.
  bool Open(const char* path, int mode);
  Stream* GetStream() const;
  // True only when all the bytes were written.
  bool Write(std::string_view bytes);
  // Cuts the file at the current position: old content beyond what was
  // written goes.
  bool Truncate();
  bool Close();

  // The whole file; false when it cannot be opened or read.
  static bool ReadAll(const char* path, std::string& bytes);

 private:
  void* file_;
};

}  // namespace core
