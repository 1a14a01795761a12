#pragma once
// How failures inside a repository are described: where they happened (the
// source), what was being done (the request type of the web layer) and what
// the reporter is told to do about them (the response), with the signature
// of the error callbacks through which documents and engines report. The
// policy that answers them belongs to the repository.

#include <cstdint>

namespace base {

enum RepositoryErrorSource : int32_t {
  kSourceUnknown = 0,
  kSourceAlias = 1,
  kSourceCatalog = 2,
  kSourceMetaFileLocal = 3,
  kSourceMetaFileRemote = 4,
  kSourceStorageLocal = 5,
  kSourceStorageRemote = 6,
  kSourceStorageDelta = 7,
  kSourceStoragePending = 8,
  kSourceConfig = 9,
};

// Request types, as the web layer numbers them.
enum RepositoryRequestType : int32_t {
  kRequestUnknown = 0,
  kRequestGet = 1,
  kRequestPost = 2,
  kRequestPut = 3,
  kRequestDelete = 4,
  kRequestHead = 5,
  kRequestOptions = 6,
};

enum RepositoryResponse : int32_t {
  kResponseReset = 3,   // start the failed work over at the resume time
  kResponseRetry = 4,   // try the same operation again at the resume time
  kResponseIgnore = 5,  // give the work up; it counts as finished
};

// The last error a repository recorded; index is the piece or item, -1
// for none.
struct RepositoryError {
  int32_t source = kSourceUnknown;
  int32_t index = -1;
  int32_t type = kRequestUnknown;
  int32_t code = 0;
  int32_t code_ex = 0;
};

}  // namespace base

// A document's error callback: (document handle, context, failures so far,
// request type (1 load, 3 save), code, extended code, resume time in/out)
// -> a response. The same shape serves the metafile, alias and catalog.
using RepositoryDocumentErrorCallback = int (*)(void* handle, void* context, int errorCount, int requestType,
                                                int code, int codeEx, double& resumeTime);

// "Unknown", "Alias", ... "Config"; "Unknown" for numbers outside the table.
const char* Repository_TranslateSource(int source);
// "Reset", "Retry", "Ignore"; "Unknown" for anything else.
const char* Repository_TranslateResponse(int response);
// "UNKNOWN", "GET", ... "OPTIONS"; "UNKNOWN" outside the table.
const char* Repository_TranslateRequestType(int type);
