/*
 * Turns a JSON document into the file, padding and piece lists of one handle, without building a
 * tree. The loader's parser hands values one by one to Reader::OnValue, which sorts them into the
 * lists by their path; Build then flushes the lists, checks them against each other and works out
 * how many data bytes each piece holds. A failed load passes through ErrorAdapter, which empties
 * the lists before the caller's callback runs. The getters give out references and pointers into
 * the handle, and no lock here guards them, so they are for use once a load is complete.
 */
#include "base/metafile.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/document.h"
#include "base/numbers.h"
#include "core/callback.h"
#include "core/class.h"
#include "core/dictionary.h"
#include "core/documentloader.h"
#include "core/encoding.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/hash.h"
#include "core/memory.h"
#include "core/webcache.h"
#include "core/webget.h"

namespace {

// Folds ASCII letters alone, whatever the locale; UTF-8 bytes above 127 pass unchanged.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A path component against a lower-case key: any case, exact length.
bool Is(std::string_view component, std::string_view key) {
  // Has to come first: the loop runs over the key's length and indexes component with it.
  if (component.size() != key.size()) return false;
  for (size_t i = 0; i < key.size(); ++i)
    if (Fold(component[i]) != key[i]) return false;
  return true;
}

// Up to four components of a reader path; more makes it too deep for us.
struct Path {
  // Views into the text given to Split, so a Path must not outlive that text.
  std::string_view parts[4];
  // 1 to 4 when the path fits, 5 when it is too deep. Even an empty path gives depth 1 with an
  // empty part, so parts[0] can be read without a test.
  int depth = 0;
};

// Cuts at backslashes: "files\0\name" gives depth 3 with "files", "0" and "name".
Path Split(std::string_view path) {
  Path out;
  size_t start = 0;
  while (true) {
    const size_t end = path.find('\\', start);
    // Tested before the store, so a fifth component is never written past parts. The depth of 5
    // then matches none of the depth tests in OnValue.
    if (out.depth == 4) {
      out.depth = 5;
      return out;
    }
    out.parts[out.depth++] = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// An array index (or an object key standing for one): a non-negative
// decimal integer, else -1.
int64_t Index(std::string_view component) {
  // "12" gives 12 and "007" gives 7; "-3", "1x" and a number beyond 64 bits all give -1.
  int64_t value = -1;
  if (base::ParseInteger(component, &value) != base::NumberParse::kOk || value < 0) return -1;
  return value;
}

// Cuts UTF-8 text to at most max bytes without splitting a character.
std::string_view Cut(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte to be dropped. While it is a continuation byte the cut would fall
  // inside a character, so it moves back to that character's first byte: "a" plus a two-byte
  // character, cut to 2, leaves just "a".
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

struct MetaFileStruct;

// The parser's way into the handle. It is a member of the struct it points back to, so self stays
// valid as long as the reader exists.
struct Reader final : core::JSON::Observer {
  explicit Reader(MetaFileStruct* owner) : self(owner) {}
  bool OnValue(core::JSON& reader, const std::string& path, core::JSON::Type type, const std::string& value,
               unsigned long position, unsigned long size, unsigned long size2, int& error) override;
  MetaFileStruct* self;
};

struct MetaFileStruct {
  MetaFileStruct() : reader(this) {}

  ClassStruct header;
  ClassPrintStruct identity{};
  base::EventQueueRef event_queue;  // before the loader: it goes after it
  core::AsyncHTTPStruct loader;
  Reader reader;
  base::FileList files;
  base::PieceList pieces;
  base::Padding padding;
  // One entry per piece, filled as the last step of Build; empty until a build has succeeded.
  std::vector<int32_t> unpadded;
  std::string id;
  // Set by Build. Tells BuildUnpaddedLengths whether padding comes from the "pad" list or from
  // each file's own pad.
  bool has_padding = false;
  bool report_error = true;
  CallbackBase error_callback{};
};

// Checks the handle's class before the cast. The default argument is evaluated at the call, so
// where names the function that was given the handle.
MetaFileStruct* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kMetaFileClassId, where);
  return static_cast<MetaFileStruct*>(handle);
}

// Lets the compiler check the arguments against the format; 2 and 3 are the positions of format
// and of the first variable argument.
void Log(MetaFileStruct* self, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(MetaFileStruct* self, const char* format, ...) {
  // Create does not prepare the identity, so it is done before each line is printed, for a handle
  // on which no log callback was set.
  core::InitDebugIdentity(self->identity, self->header.instance_id, "MetaFile", self);
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&self->identity, 0, format, args);
  va_end(args);
}

// Returns to the state before a read. Touches neither the loader nor the settings, so Load can
// call it before each attempt.
void ResetLists(MetaFileStruct* self) {
  self->unpadded.clear();
  self->unpadded.shrink_to_fit();
  self->has_padding = false;
  self->id.clear();
  self->files.Reset();
  self->pieces.Reset();
  self->padding.Reset();
}

bool Reader::OnValue(core::JSON&, const std::string& text, core::JSON::Type type, const std::string& value,
                     unsigned long, unsigned long, unsigned long, int& error) {
  using core::JSON;
  // Other types carry no value of interest; returning true lets the parser go on.
  if (type != JSON::kString && type != JSON::kNumber && type != JSON::kBoolean) return true;
  const Path path = Split(text);
  const std::string_view* p = path.parts;
  if (path.depth == 1) {
    // Assigned, not appended: if the document repeats the id, the last one stands.
    if (Is(p[0], "id")) self->id.assign(Cut(value, kMetaFileMaxIdLength));
    return true;
  }
  if (path.depth == 3 && Is(p[0], "files")) {
    // p[2] is the member's name. The list gathers a file's values across several calls, which is
    // why Build has to flush it before use.
    if (const int64_t index = Index(p[1]); index >= 0) self->files.MemberAddByValue(index, p[2], value);
    return true;
  }
  if (path.depth == 3 && Is(p[0], "pad")) {
    if (const int64_t index = Index(p[1]); index >= 0) self->padding.MemberAddByValue(index, p[2], value);
    return true;
  }
  // Names that are not known are skipped without an error.
  if (!Is(p[0], "pieces")) return true;
  base::PieceList& pieces = self->pieces;
  if (path.depth == 2) {
    if (Is(p[1], "size")) {
      int64_t number = 0;
      // Text that is no integer leaves the piece size as it was. One such as 4294967296 would be
      // cut to 0 by a plain cast to 32 bits; as -1 it fails the range test in CheckPieces.
      const base::NumberParse parsed = base::ParseInteger(value, &number);
      // A size that does not fit is kept out of range, for the build to refuse.
      if (parsed == base::NumberParse::kOutOfRange || (parsed == base::NumberParse::kOk &&
                                                       (number < std::numeric_limits<int32_t>::min() ||
                                                        number > std::numeric_limits<int32_t>::max())))
        pieces.piece_size = -1;
      else if (parsed == base::NumberParse::kOk)
        pieces.piece_size = static_cast<int32_t>(number);
    } else if (Is(p[1], "algorithm")) {
      // A name cut short here is still looked up as it stands by CheckPieces.
      pieces.algorithm.assign(Cut(value, base::kMaxAlgorithmLength));
    } else if (Is(p[1], "hashpadding")) {
      // Compares the value's text, so the string "TRUE" counts like the boolean true; other text,
      // "1" included, turns it off.
      pieces.hash_padding = Is(value, "true");
    }
    return true;
  }
  // The index must be valid but is not passed on: AddDigest gets digests in the order in which
  // they arrive.
  if (path.depth == 3 && Is(p[1], "digests") && type == JSON::kString && Index(p[2]) >= 0) {
    const std::vector<unsigned char> digest = core::Base64::Decode(value, false);
    if (!pieces.AddDigest(digest.data(), digest.size())) {
      Log(self, "Error: Invalid digest %d (%zu bytes, expected %d)", pieces.count, digest.size(),
          pieces.digest_length);
      error = kMetaFileErrorDigest;
      return false;
    }
  }
  return true;
}

// Whether the piece table describes the stream the file list lays out.
bool CheckPieces(MetaFileStruct* self) {
  // Besides refusing bad documents, this sets what BuildUnpaddedLengths relies on: a piece size of
  // at least 1 to divide by, and a table that reaches the end of the stream.
  const base::PieceList& pieces = self->pieces;
  if (pieces.piece_size < 1 || pieces.piece_size > base::kMaxPieceSize) {
    Log(self, "Error: Invalid piece size (%d)", pieces.piece_size);
    return false;
  }
  const HashInterface* hash = pieces.GetAlgorithm();
  if (!hash) {
    Log(self, "Error: Unknown hash algorithm (%s)", pieces.algorithm.c_str());
    return false;
  }
  // Without digests there is no length to compare, but the algorithm must be a known one all the
  // same.
  if (pieces.count > 0 && hash->kDigestSize != static_cast<uint64_t>(pieces.digest_length)) {
    Log(self, "Error: Digest length %d does not match %s", pieces.digest_length, pieces.algorithm.c_str());
    return false;
  }
  // The table may reach past the stream but not stop short of it: 3 pieces of 100 bytes cover a
  // stream of 300, not one of 301. The count is widened first, as the product may not fit 32 bits.
  const int64_t stream = self->files.TotalLength() + self->files.TotalPadding();
  if (self->files.TotalLength() > std::numeric_limits<int64_t>::max() - self->files.TotalPadding() ||
      static_cast<int64_t>(pieces.count) * pieces.piece_size < stream) {
    Log(self, "Error: Piece table (%d x %d) does not cover the stream", pieces.count, pieces.piece_size);
    return false;
  }
  return true;
}

// A piece's unpadded length is what its data bytes add up to, the count the
// copy engine reports against the file list's total. Padding is the "pad"
// list when there is one, else each file's own pad (as the storage request
// lays pieces out), and the bytes past the end of the stream are no data
// either: without this the last piece, and every piece of a document that
// pads its files itself, counted as a whole piece.
void BuildUnpaddedLengths(MetaFileStruct* self) {
  const base::PieceList& pieces = self->pieces;
  const int64_t stream = self->files.TotalLength() + self->files.TotalPadding();
  self->unpadded.assign(static_cast<size_t>(pieces.count), 0);
  std::vector<int64_t> own;  // without a list: padding bytes of each piece
  if (!self->has_padding) {
    own.assign(static_cast<size_t>(pieces.count), 0);
    for (const base::FileListMember& file : self->files.Members()) {
      if (file.pad <= 0) continue;
      // A file's padding starts right after its data.
      int64_t at = file.offset + file.size;
      const int64_t end = std::min(at + file.pad, stream);  // exclusive
      // Shares one run of padding among the pieces it touches. With pieces of 100 bytes, padding
      // from 250 up to 420 adds 50 to piece 2, 100 to piece 3 and 20 to piece 4.
      while (at < end) {
        const int64_t index = at / pieces.piece_size;
        if (index >= pieces.count) break;
        const int64_t stop = std::min(end, (index + 1) * pieces.piece_size);
        own[static_cast<size_t>(index)] += stop - at;
        at = stop;
      }
    }
  }
  for (int32_t i = 0; i < pieces.count; ++i) {
    const int64_t first = pieces.GetStartOffset(i);
    // Both ends are inclusive here, hence stream - 1 and the + 1 below. With pieces of 100 and a
    // stream of 250, piece 2 runs from 200 to 249; with 20 padding bytes inside, its length is 30.
    const int64_t last = std::min(pieces.GetEndOffset(i), stream - 1);
    // The piece lies wholly past the stream and keeps its 0.
    if (last < first) continue;
    const int64_t inside = self->has_padding ? base::PaddingIntersect_Collect(self->padding, first, last, nullptr)
                                             : own[static_cast<size_t>(i)];
    self->unpadded[static_cast<size_t>(i)] = static_cast<int32_t>(last - first + 1 - inside);
  }
}

// Run by the loader after the read, and directly by MetaFile_ReadDocument. The order matters: both
// lists are flushed, the padding is finished because the files are laid out against it, and the
// piece table is checked against the resulting totals. Each failure reports kInvalidContent with
// extended code 0 and differs only in its log line.
bool Build(void*, void* user, int& code, int& codeEx) {
  auto* self = static_cast<MetaFileStruct*>(user);
  self->files.MemberFlush();
  self->padding.MemberFlush();
  // Asked after the flush, when the list has its last member.
  self->has_padding = !self->padding.empty();
  if (self->has_padding) self->padding.Finish();
  const auto fail = [&] {
    code = core::web_error::kInvalidContent;
    codeEx = 0;
    return false;
  };
  if (!self->padding.IsValid()) {
    Log(self, "Error: Invalid padding list");
    return fail();
  }
  if (!self->files.Finish(self->padding)) {
    switch (self->files.LastFinishError()) {
      case base::FinishError::kBadName: Log(self, "Error: Invalid file name"); break;
      case base::FinishError::kRepeatedName:
        Log(self, "Error: File name given twice (%s)", self->files.LastFinishName().c_str());
        break;
      case base::FinishError::kNoPadding: Log(self, "Error: File without padding range"); break;
      default: Log(self, "Error: Invalid file size or padding"); break;
    }
    return fail();
  }
  if (!CheckPieces(self)) return fail();
  BuildUnpaddedLengths(self);
  return true;
}

// Every failure passes here: a failed load leaves the lists empty, so a
// load that was given up shows an empty piece list.
int ErrorAdapter(void*, void* user, int errorCount, int requestType, int code, int codeEx, double& resumeTime) {
  auto* self = static_cast<MetaFileStruct*>(user);
  // A failed save leaves the lists alone, so content already loaded stays usable.
  if (requestType == core::kAsyncHttpKindLoad) ResetLists(self);
  void* context = nullptr;
  void* function = nullptr;
  if (!CallbackBase_GetReal(&self->error_callback, &context, &function)) return base::kResponseIgnore;
  // Casts back to the type that MetaFile_SetErrorCallback took the pointer from. The callback gets
  // the handle itself, not the loader.
  return reinterpret_cast<RepositoryDocumentErrorCallback>(function)(self, context, errorCount, requestType, code,
                                                                     codeEx, resumeTime);
}

// Registered in MetaFile_Create as the class's delete function.
bool MetaFile_DeleteInt(void** variable) {
  MetaFileStruct* self = Self(*variable);
  ResetLists(self);
  // Done while the struct is still whole: the loader holds pointers to it and to its reader.
  self->loader.Reset();
  core::DeleteHandle(self);
  *variable = nullptr;
  return true;
}

}  // namespace

// Wires the loader to the handle: values go to the reader, the finished read to Build, failures to
// ErrorAdapter. MetaFile_SetLimitSize can replace the size limit set here.
void* MetaFile_Create() {
  auto* self = core::NewHandle<MetaFileStruct>();
  self->header.Init(kMetaFileClassId, MetaFile_DeleteInt);
  AsyncHTTP_SetParser(&self->loader, core::kAsyncHttpParserJSON);
  AsyncHTTP_SetParserObserver(&self->loader, &self->reader);
  AsyncHTTP_SetBuildCallback(&self->loader, self, Build);
  AsyncHTTP_SetErrorCallback(&self->loader, self, ErrorAdapter);
  self->loader.cache_store = core::WebCacheStore::Add("metafile");
  AsyncHTTP_SetLimitSize(&self->loader, base::kMetaFileLimitSize);
  return self;
}

// A variable that already holds null is left alone, so deleting twice through the same variable
// does no harm.
void MetaFile_Delete(void** handle) {
  core::CheckPointer(handle);
  if (!*handle) return;
  Self(*handle);
  Class_Release(handle);
}

// The error callback and report_error, kept in the struct, stay set.
void MetaFile_Reset(void* handle) {
  MetaFileStruct* self = Self(handle);
  ResetLists(self);
  self->loader.Reset();
}

bool MetaFile_Load(void* handle, const char* url, bool requireSignature) {
  MetaFileStruct* self = Self(handle);
  core::CheckPointer(url);
  // Must precede the reset, which would otherwise empty the lists a running load is filling.
  if (AsyncHTTP_IsAlive(&self->loader)) return false;
  // A retry reads the document again from the start.
  ResetLists(self);
  // Handed over at each start, so a change made during a load counts from the next one.
  AsyncHTTP_SetReportError(&self->loader, self->report_error);
  return AsyncHTTP_Load(&self->loader, url, requireSignature);
}

bool MetaFile_Save(void* handle, const char* path) { return AsyncHTTP_Save(&Self(handle)->loader, path ? path : ""); }

bool MetaFile_IsLoadComplete(void* handle) { return Self(handle)->loader.load_complete.load(); }

bool MetaFile_IsSaveComplete(void* handle) { return Self(handle)->loader.save_complete.load(); }

bool MetaFile_IsAlive(void* handle) { return AsyncHTTP_IsAlive(&Self(handle)->loader); }

double MetaFile_GetResumeTime(void* handle) { return Self(handle)->loader.resume_time; }

// The pointer leads into the handle and lasts until the next load, reset or deletion.
const char* MetaFile_GetId(void* handle) {
  MetaFileStruct* self = Self(handle);
  return self->id.empty() ? nullptr : self->id.c_str();
}

// The caller sees the live list, not a copy: a later load or reset empties it behind the
// reference.
const base::FileList& MetaFile_GetFileList(void* handle) { return Self(handle)->files; }

const base::Padding& MetaFile_GetPadding(void* handle) { return Self(handle)->padding; }

const base::PieceList& MetaFile_GetPieceList(void* handle) { return Self(handle)->pieces; }

int32_t MetFile_GetUnpaddedPieceLength(void* handle, int32_t index) {
  MetaFileStruct* self = Self(handle);
  const int32_t count = static_cast<int32_t>(self->unpadded.size());
  // Both bounds are needed: pieces.count grows during the read, while unpadded stays empty until
  // the build ends.
  if (index < 0 || index >= count || index >= self->pieces.count) [[unlikely]]
    core::AbortAssertion(std::source_location::current(), "index >= 0 && index < count", "Index out of range (%d)",
                         index);
  return self->unpadded[static_cast<size_t>(index)];
}

bool MetaFile_SetDigest(void* handle, const char* hexDigest) {
  return AsyncHTTP_SetDigest(&Self(handle)->loader, hexDigest ? hexDigest : "");
}

bool MetaFile_SetHashAlgorithm(void* handle, const char* name) {
  return AsyncHTTP_SetHashAlgorithm(&Self(handle)->loader, name);
}

void MetaFile_SetKeepOriginal(void* handle, bool keep) { AsyncHTTP_SetKeepOriginal(&Self(handle)->loader, keep); }

void MetaFile_SetLimitSize(void* handle, int32_t bytes) {
  AsyncHTTP_SetLimitSize(&Self(handle)->loader, base::DocumentLimitSize(bytes, base::kMetaFileLimitSize));
}

void MetaFile_SetReportError(void* handle, bool report) { Self(handle)->report_error = report; }

void MetaFile_SetEventQueue(void* handle, EventQueue* queue) {
  MetaFileStruct* self = Self(handle);
  // Holds the reference; the loader gets the bare pointer.
  self->event_queue.Set(queue);
  self->loader.event_queue = queue;
}

void MetaFile_SetCertStoreHandle(void* handle, CertStoreInterface* store) {
  AsyncHTTP_SetCertStoreHandle(&Self(handle)->loader, store);
}

void MetaFile_SetErrorCallback(void* handle, void* context, RepositoryDocumentErrorCallback callback) {
  MetaFileStruct* self = Self(handle);
  // The old callback goes first, so passing null simply removes it.
  CallbackBase_Clear(&self->error_callback);
  if (callback) CallbackBase_SetReal(&self->error_callback, false, context, reinterpret_cast<void*>(callback));
}

void MetaFile_SetLogCallback(void* handle, void* context, LogPrintFunction function) {
  MetaFileStruct* self = Self(handle);
  // Starts from a blank identity, so that an earlier callback and its context do not linger when
  // function is null.
  self->identity = ClassPrintStruct{};
  core::InitDebugIdentity(self->identity, self->header.instance_id, "MetaFile", self);
  if (function) {
    self->identity.user = context;
    self->identity.print = function;
  }
}

core::MeterRW* MetaFile_GetMeterRW(void* handle) { return AsyncHTTP_GetMeterRW(&Self(handle)->loader); }

bool MetaFile_Dump(void* handle, void* dictionary) {
  MetaFileStruct* self = Self(handle);
  core::CheckPointer(dictionary);
  self->loader.Dump(dictionary);
  Dictionary_SetIntByKey(dictionary, "totalLength", self->files.TotalLength());
  Dictionary_SetIntByKey(dictionary, "totalPadding", self->files.TotalPadding());
  return true;
}

// Uses the same reader and Build as a load but goes round the loader, so ErrorAdapter is not run
// and the lists are emptied here on failure.
bool base::internal::MetaFile_ReadDocument(void* handle, const void* bytes, size_t length, int* code, int* codeEx) {
  MetaFileStruct* self = Self(handle);
  ResetLists(self);
  core::JSON json(nullptr);
  json.observer = &self->reader;
  int failure = 0, extended = 0;
  if (!json.Load(static_cast<const unsigned char*>(bytes), static_cast<unsigned long>(length))) {
    failure = core::web_error::kJSON;
    extended = json.error;
  } else {
    // The result can be ignored, as each failing path in Build sets a non-zero code.
    Build(nullptr, self, failure, extended);
  }
  if (failure != 0) ResetLists(self);
  if (code) *code = failure;
  if (codeEx) *codeEx = extended;
  return failure == 0;
}
