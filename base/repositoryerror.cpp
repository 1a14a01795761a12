/*
 * Turns the numbers that describe a failure into words for log lines: sources go through a table,
 * responses through a switch, and request types are handed on to the web layer.
 */
#include "base/repositoryerror.h"

#include "core/str.h"
#include "core/webget.h"

namespace {

constexpr StringTableItem kSources[] = {
    {0, "Unknown"},        {1, "Alias"},        {2, "Catalog"},       {3, "MetaFileLocal"},
    {4, "MetaFileRemote"}, {5, "StorageLocal"}, {6, "StorageRemote"}, {7, "StorageDelta"},
    {8, "StoragePending"}, {9, "Config"},
};

}  // namespace

const char* Repository_TranslateSource(int source) { return String_FromTable(kSources, source); }

const char* Repository_TranslateResponse(int response) {
  switch (response) {
    case base::kResponseReset: return "Reset";
    case base::kResponseRetry: return "Retry";
    case base::kResponseIgnore: return "Ignore";
    // Responses start at 3, so 0 to 2 end here as well.
    default: return "Unknown";
  }
}

const char* Repository_TranslateRequestType(int type) { return WebGet_TranslateRequestType(type); }
