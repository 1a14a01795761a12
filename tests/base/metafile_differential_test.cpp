// The metafile against the content producer's own model, on 200 seeded
// layouts (per-file pads, "pad" lists with ranges across piece boundaries,
// both hashPadding values, SHA1 and SHA256): offsets, pads, totals,
// unpadded piece lengths, digests, offset lookups and name lookups.

#include <gtest/gtest.h>

#include <cctype>

#include "base/metafile.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/str.h"
#include "tests/base/content_rig.h"

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

// The value starts at -1, which no offset, size or pad in a valid layout takes, so a key the
// lookup leaves unread shows up as a mismatch.
int64_t Int(void* dictionary, const char* key) {
  int64_t value = -1;
  Dictionary_GetInt64ByKey(dictionary, key, &value);
  return value;
}

int64_t At(void* list, int index) {
  void* item = nullptr;
  int64_t value = -1;
  if (Dictionary_ItemFindByIndex(list, index, nullptr, &item)) Dictionary_ItemGetInt64(list, item, &value);
  return value;
}

// Swapping case instead of lowering it makes the result differ from the stored name wherever there
// is a letter: "Dir/a" becomes "dIR/A".
std::string SwapCase(std::string text) {
  for (char& c : text) c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                                        : static_cast<char>(std::toupper(c));
  return text;
}

// A file takes up [offset, offset + size + pad) of the stream, because its padding follows its
// bytes.
struct ModelFile {
  std::string name;
  int64_t offset, size, pad;
};

TEST(MetaFileDifferentialTest, TwoHundredLayoutsMatchTheProducersModel) {
  test_util::TempDir dir("kl_layouts");
  std::string output;
  ASSERT_EQ(content_rig::Produce("layouts " + dir.path() + " --count 200 --seed 7", &output), 0) << output;
  // These are compared with lower bounds after the loop. Without them, layouts that stopped having
  // pad lists or padded pieces would still pass the comparisons.
  int listForms = 0, unhashedPads = 0, crossing = 0;
  for (int n = 0; n < 200; ++n) {
    const std::string folder = dir.Path(std::to_string(n));
    void* model = Dictionary_Create();
    core::JSON reader(model);
    ASSERT_TRUE(reader.Load(test_util::ReadFile(folder + "/model.json")));
    // Lookups start from the node returned here, while the release at the end of the round takes
    // the model itself.
    void* root = Dictionary_SkipRoot(model);
    void* mf = MetaFile_Create();
    ASSERT_TRUE(MetaFile_Load(mf, ("file://" + folder + "/metafile.json").c_str(), false));
    ASSERT_TRUE(web_rig::PumpUntil([&] { return !MetaFile_IsAlive(mf); }));
    SCOPED_TRACE("layout " + std::to_string(n));
    const base::FileList& files = MetaFile_GetFileList(mf);
    const base::PieceList& pieces = MetaFile_GetPieceList(mf);

    void* list = nullptr;
    ASSERT_TRUE(Dictionary_GetListByKey(root, "files", &list));
    std::vector<ModelFile> expected;
    for (int i = 0;; ++i) {
      void* entry = nullptr;
      if (!Dictionary_GetDictionaryByIndex(list, i, &entry)) break;
      const char* name = nullptr;
      Dictionary_GetStringPtrByKey(entry, "name", &name);
      expected.push_back({name, Int(entry, "offset"), Int(entry, "size"), Int(entry, "pad")});
    }
    // This stops the test on a mismatch because the loop below uses the same index in both lists.
    ASSERT_EQ(files.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const base::FileListMember& m = files.Members()[i];
      EXPECT_EQ(m.name, expected[i].name);
      EXPECT_EQ(m.offset, expected[i].offset) << m.name;
      EXPECT_EQ(m.size, expected[i].size) << m.name;
      EXPECT_EQ(m.pad, expected[i].pad) << m.name;
    }
    EXPECT_EQ(files.TotalLength(), Int(root, "totalLength"));
    EXPECT_EQ(files.TotalPadding(), Int(root, "totalPadding"));
    ASSERT_EQ(pieces.count, Int(root, "count"));
    EXPECT_EQ(pieces.piece_size, Int(root, "pieceSize"));
    void* unpadded = nullptr;
    void* digests = nullptr;
    ASSERT_TRUE(Dictionary_GetListByKey(root, "unpadded", &unpadded));
    ASSERT_TRUE(Dictionary_GetListByKey(root, "digests", &digests));
    int64_t unpaddedSum = 0;
    for (int i = 0; i < pieces.count; ++i) {
      EXPECT_EQ(MetFile_GetUnpaddedPieceLength(mf, i), At(unpadded, i)) << "piece " << i;
      unpaddedSum += MetFile_GetUnpaddedPieceLength(mf, i);
      void* item = nullptr;
      const char* hex = nullptr;
      ASSERT_TRUE(Dictionary_ItemFindByIndex(digests, i, nullptr, &item));
      Dictionary_ItemGetStringPtr(digests, item, &hex);
      EXPECT_EQ(pieces.GetDigestStringByIndex(i), hex) << "piece " << i;
      // The last piece is left out because it can be short merely where the stream ends; in an
      // earlier piece, a short count means padding lies inside it.
      if (At(unpadded, i) != pieces.piece_size && i + 1 < pieces.count) ++crossing;
    }
    // The copy engine's byte counts add these up against the file list's total.
    EXPECT_EQ(unpaddedSum, files.TotalLength());
    // Offsets: both edges of every span, and a spread over the stream, against
    // the model's spans.
    const int64_t stream = files.TotalLength() + files.TotalPadding();
    std::vector<int64_t> probes = {-1, 0, stream - 1, stream};
    // A file at offset 16 with size 5 and pad 11 gives the probes 15, 16, 31 and 32, so both sides
    // of each edge are tried.
    for (const ModelFile& f : expected)
      probes.insert(probes.end(), {f.offset - 1, f.offset, f.offset + f.size + f.pad - 1, f.offset + f.size + f.pad});
    // Multiplying first spreads the probes to the end: for 100 bytes the last is 100 * 63 / 64 =
    // 98, where 100 / 64 * 63 would stop at 63.
    for (int64_t k = 1; k < 64; ++k) probes.push_back(stream * k / 64);
    for (const int64_t at : probes) {
      int64_t want = -1;
      // An empty file without padding has an empty span and so matches no offset; want then stays
      // with the neighbour that holds the byte.
      for (size_t i = 0; i < expected.size(); ++i)
        if (at >= expected[i].offset && at < expected[i].offset + expected[i].size + expected[i].pad)
          want = static_cast<int64_t>(i);
      const auto it = files.FindByOffset(at);
      ASSERT_EQ(it == files.end() ? -1 : it - files.begin(), want) << "offset " << at;
    }
    // Names in another case, their folders as prefixes, and names not there.
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto it = files.FindByName(SwapCase(expected[i].name));
      ASSERT_NE(it, files.end());
      EXPECT_EQ(it - files.begin(), static_cast<ptrdiff_t>(i));
      const size_t slash = expected[i].name.rfind('/');
      if (slash != std::string::npos) {
        // The slash stays in the prefix, so the folder "a/b/" cannot match a file in "a/bc/".
        // Several files may share a folder, hence the check of the prefix and not of the index.
        const std::string folder = SwapCase(expected[i].name.substr(0, slash + 1));
        const auto found = files.FindByNamePrefix(folder);
        ASSERT_NE(found, files.end()) << folder;
        EXPECT_EQ(core::CharCaseTraits<char>::compare(found->name.data(), folder.data(), folder.size()), 0);
      }
      // One more character must spoil the match, which shows that FindByName compares whole names
      // and not prefixes.
      EXPECT_EQ(files.FindByName(expected[i].name + "x"), files.end());
    }
    EXPECT_EQ(files.FindByNamePrefix("no such folder/"), files.end());
    void* pad = nullptr;
    void* first = nullptr;
    if (Dictionary_GetListByKey(root, "pad", &pad) && Dictionary_ItemFindByIndex(pad, 0, nullptr, &first)) ++listForms;
    // Starting from true keeps a model without the key from being counted as one with unhashed
    // padding.
    bool hashPadding = true;
    Dictionary_GetBooleanByKey(root, "hashPadding", &hashPadding);
    if (!hashPadding && files.TotalPadding() > 0) ++unhashedPads;
    MetaFile_Delete(&mf);
    Dictionary_Release(&model);
  }
  // The seeds reach every form.
  EXPECT_GT(listForms, 40);
  EXPECT_GT(unhashedPads, 20);
  EXPECT_GT(crossing, 100);
}

}  // namespace
