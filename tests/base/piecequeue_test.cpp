// The piece queue: lowest due piece first, in-flight and resume-time gaps,
// the one-second pause when nothing is due, masks, vcdiff after a failure,
// completion reported once, and the bound checks.

#include "base/piecequeue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/metafile.h"
#include "base/storagerequest.h"
#include "core/bitfield.h"
#include "core/time.h"
#include "tests/base/storage_rig.h"

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

// The clock that the queue reads through FakeNow. It stands still unless a test moves it, so
// pauses and resume times can be checked to a fraction of a second without sleeping.
double g_now = 100;
double FakeNow() { return g_now; }

// Builds a metafile whose one file is exactly as long as its pieces, so size and digest count
// agree: Document(2) gives 32 bytes and two digests. Digest i is twenty bytes of value i + 1,
// which keeps the digests distinct.
std::string Document(int pieces) {
  std::string digests;
  for (int i = 0; i < pieces; ++i)
    digests += std::string(i ? "," : "") + "\"" + storage_rig::B64(std::string(20, char(i + 1))) + "\"";
  return R"({"id":"v1","files":[{"name":"a","size":)" + std::to_string(16 * pieces) +
         R"(}],"pieces":{"size":16,"digests":[)" + digests + "]}}";
}

// A pool of requests and a record of what the queue did with them.
class QueueTest : public ::testing::Test {
 protected:
  // The callbacks get the fixture as their context and move requests between free and begun. The
  // pool holds four requests, so a fifth piece can't start until one comes back.
  void SetUp() override {
    g_now = 100;
    Time_CurrentOverride(FakeNow);
    queue = PieceQueue_Create();
    PieceQueue_SetRequestAcquireCallback(queue, this, [](void* c) { return static_cast<QueueTest*>(c)->Acquire(); });
    PieceQueue_SetRequestReleaseCallback(queue, this, [](void* c, void*& r) {
      auto* self = static_cast<QueueTest*>(c);
      self->free.push_back(r);
      ++self->released;
    });
    PieceQueue_SetPieceBeginCallback(queue, this, [](void* c, void* r) {
      static_cast<QueueTest*>(c)->begun.push_back(r);
    });
    PieceQueue_SetCompleteCallback(queue, this, [](void* c) { ++static_cast<QueueTest*>(c)->completions; });
    for (int i = 0; i < 4; ++i) free.push_back(StorageRequest_Create());
  }
  void TearDown() override {
    // The fixture owns the requests in both lists. One removed with Take is in neither, so a test
    // must hand it back to the queue, which releases it into free, or it leaks.
    for (void* r : free) StorageRequest_Delete(&r);
    for (void* r : begun) StorageRequest_Delete(&r);
    PieceQueue_Delete(&queue);
    Time_CurrentOverride(nullptr);
  }
  // Counts the call before looking at the pool, so acquired == 0 proves that the queue did not
  // even ask, while an empty pool still counts.
  void* Acquire() {
    ++acquired;
    if (free.empty()) return nullptr;
    void* r = free.back();
    free.pop_back();
    return r;
  }
  // A failed ASSERT here leaves only this helper; the test itself would carry on with an unarmed
  // queue.
  void Arm(storage_rig::MetaFile& mf, const core::BitField* mask = nullptr, bool vcdiff = true) {
    ASSERT_EQ(mf.code, 0);
    PieceQueue_SetMetaFileHandle(queue, mf.handle);
    PieceQueue_Configure(queue, mask, vcdiff);
  }
  // Starts one piece and returns its index (-1 when none started).
  int Next() {
    // Compares the record before and after a single Process call, so -1 covers an empty pool, a
    // pause and a lack of due pieces alike.
    const size_t before = begun.size();
    PieceQueue_Process(queue);
    return begun.size() > before ? StorageRequest_GetIndexStart(begun.back()) : -1;
  }
  // Takes the request of a started piece back from the record.
  void* Take(int index) {
    for (size_t i = 0; i < begun.size(); ++i) {
      if (StorageRequest_GetIndexStart(begun[i]) == index) {
        void* r = begun[i];
        // Erased so that TearDown doesn't delete a request that the queue has taken back as well.
        begun.erase(begun.begin() + static_cast<long>(i));
        return r;
      }
    }
    return nullptr;
  }

  void* queue = nullptr;
  std::vector<void*> free, begun;
  int acquired = 0, released = 0, completions = 0;
};

TEST_F(QueueTest, EmptyTableAndFullMaskCompleteAtOnce) {
  storage_rig::MetaFile empty(R"({"id":"v0","files":[],"pieces":{"size":16,"digests":[]}})");
  Arm(empty);
  EXPECT_EQ(Next(), -1);
  EXPECT_EQ(completions, 1);
  storage_rig::MetaFile mf(Document(3));
  core::BitField mask;
  mask.SetTotalBits(3, true);
  for (int i = 0; i < 3; ++i) mask.Set(i, true);
  Arm(mf, &mask);
  // The empty table above already reported a completion; cleared so that the count below belongs
  // to the second metafile.
  completions = acquired = 0;
  EXPECT_EQ(Next(), -1);
  EXPECT_EQ(Next(), -1);
  EXPECT_EQ(completions, 1);  // once only
  EXPECT_EQ(acquired, 0);
  EXPECT_EQ(PieceQueue_GetPiecesComplete(queue, nullptr), 3);
  // Passing the mask leaves its pieces out of the count: the same three that gave 3 now give 0.
  EXPECT_EQ(PieceQueue_GetPiecesComplete(queue, &mask), 0);
}

TEST_F(QueueTest, SkipsInFlightAndNotYetDuePieces) {
  storage_rig::MetaFile mf(Document(3));
  Arm(mf);
  EXPECT_EQ(Next(), 0);
  PieceQueue_ResumeTimeSet(queue, 1, g_now + 30);
  // Piece 0 is in flight and piece 1 is due only at 130, so the lowest due piece is 2.
  EXPECT_EQ(Next(), 2);
  EXPECT_TRUE(StorageRequest_GetAllowVCDiff(begun.back()));
  EXPECT_EQ(StorageRequest_GetMetaFileHandle(begun.back()), mf.handle);

  // Nothing is due: the request goes back and the queue waits a second,
  // even though piece 1 falls due sooner.
  EXPECT_EQ(Next(), -1);
  EXPECT_EQ(released, 1);
  PieceQueue_ResumeTimeSet(queue, 1, g_now + 0.5);
  // At 100.6 piece 1 has been due since 100.5, but the pause that began at 100 lasts until 101.
  // The queue therefore doesn't ask for a request; at 101.1 it does.
  g_now += 0.6;
  acquired = 0;
  EXPECT_EQ(Next(), -1);
  EXPECT_EQ(acquired, 0);
  g_now += 0.5;
  EXPECT_EQ(Next(), 1);
}

TEST_F(QueueTest, ReturnedPieceIsAskedAgainWithoutVCDiffAfterAFailure) {
  storage_rig::MetaFile mf(Document(8));
  Arm(mf);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Next(), i);
  EXPECT_EQ(Next(), -1);  // the pool is dry
  EXPECT_EQ(released, 0);

  void* r = Take(2);
  PieceQueue_ErrorCountIncrement(queue, 2);
  EXPECT_EQ(PieceQueue_ErrorCountGet(queue, 2), 1);
  PieceQueue_PieceReturn(queue, r);
  EXPECT_EQ(r, nullptr);
  // The clock hasn't moved, so a dry pool starts no one-second pause. Piece 2 also comes before
  // the untouched piece 4, being the lowest one due.
  EXPECT_EQ(Next(), 2);
  EXPECT_FALSE(StorageRequest_GetAllowVCDiff(begun.back()));

  r = Take(0);
  PieceQueue_PieceComplete(queue, r);
  EXPECT_EQ(Next(), 4);  // a completed piece never comes back
  // The last argument is a length, not an end index: (0, 1) is piece 0 alone, while (0, 2)
  // includes piece 1, which is still in flight.
  EXPECT_TRUE(PieceQueue_IndexIsRangeComplete(queue, 0, 1));
  EXPECT_FALSE(PieceQueue_IndexIsRangeComplete(queue, 0, 2));
  EXPECT_FALSE(PieceQueue_IndexIsRangeComplete(queue, 7, 5));  // reaches past the table
}

TEST_F(QueueTest, VCDiffOffForTheWholeCopy) {
  storage_rig::MetaFile mf(Document(2));
  Arm(mf, nullptr, false);
  EXPECT_EQ(Next(), 0);
  EXPECT_FALSE(StorageRequest_GetAllowVCDiff(begun.back()));
}

TEST_F(QueueTest, CompletesAfterTheLastPiece) {
  storage_rig::MetaFile mf(Document(2));
  Arm(mf);
  EXPECT_EQ(Next(), 0);
  EXPECT_EQ(Next(), 1);
  // Finished in reverse order, since pieces may complete in another order than they started.
  for (int i : {1, 0}) {
    void* r = Take(i);
    PieceQueue_PieceComplete(queue, r);
  }
  // PieceComplete only marks the piece; the callback waits for the next Process call.
  EXPECT_EQ(completions, 0);
  PieceQueue_Process(queue);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(PieceQueue_GetPiecesTotal(queue), 2);
}

using QueueDeathTest = QueueTest;
// Index 3 is the first one past a table of three. Each abort happens in a child process, so the
// queue here stays usable for the next check.
TEST_F(QueueDeathTest, BadIndexOrMaskAborts) {
  storage_rig::MetaFile mf(Document(3));
  Arm(mf);
  EXPECT_DEATH(PieceQueue_ErrorCountGet(queue, 3), "Index out of range");
  EXPECT_DEATH(PieceQueue_ResumeTimeSet(queue, -1, 0), "Index out of range");
  core::BitField mask;
  mask.SetTotalBits(2, true);
  EXPECT_DEATH(PieceQueue_Configure(queue, &mask, true), "Bit mismatch on combine \\(3 != 2\\)");
}

}  // namespace
