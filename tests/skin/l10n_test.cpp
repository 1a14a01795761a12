/*
 * Runs the process-wide localizer against an in-memory table source that logs each path it is
 * asked for, so lookup order and caching can be checked along with the returned text. The
 * localizer is a singleton whose state outlives a test, so the fixture resets it, plugs the source
 * in and picks a language before each test, and resets it again afterwards. The last test works
 * without the fixture: it reads real table files from a temporary folder through the file loader.
 */
#include "skin/l10n.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/time.h"
#include "core/ui/nativeui.h"
#include "tests/skin/skin_test_util.h"

namespace {

using skin::L10N;

// Tables by path, and every path asked for.
class Recorder final : public skin::L10NDelegate {
 public:
  // The path is logged before the lookup, so misses show up in the log too. Returning false sends
  // the localizer on to the next name in its chain.
  bool Load(const char* path, skin::L10NTable& table) override {
    asked.emplace_back(path);
    const auto found = files.find(path);
    if (found == files.end()) return false;
    for (const auto& [key, value] : found->second) AddTranslation(table, key, core::JSON::kString, value);
    return true;
  }
  std::map<std::string, std::map<std::string, std::string>> files;
  std::vector<std::string> asked;
};

double g_now = 1000;
double FakeNow() { return g_now; }

class L10NTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset also drops the delegate, so SetDelegate has to come after it.
    L10N::Get().Reset();
    L10N::Get().SetDelegate(&recorder_);
    // Language and country survive Reset. Without this line the codes of an earlier test would
    // steer the chain.
    L10N::Get().SetLanguage("en-US");
  }
  void TearDown() override {
    // The localizer holds a plain pointer to recorder_, which dies with the fixture, so it must
    // let go of it here.
    L10N::Get().Reset();
    Time_CurrentOverride(nullptr);
  }
  Recorder recorder_;
};

TEST_F(L10NTest, TheChainRunsFromLanguageAndCountryToEnglish) {
  recorder_.files["locale/pt.yaml"] = {{"greeting", "Olá"}};
  recorder_.files["locale/en.json"] = {{"greeting", "Hello"}, {"farewell", "Bye"}};
  L10N& l10n = L10N::Get();
  l10n.SetLanguage("pt");
  l10n.SetCountry("br");
  // Both pt-BR files are missing and pt.yaml has the key, so the search stops there and pt.json is
  // not asked for.
  EXPECT_STREQ(l10n.LocalizeString("greeting"), "Olá");
  EXPECT_EQ(recorder_.asked,
            (std::vector<std::string>{"locale/pt-BR.yaml", "locale/pt-BR.json", "locale/pt.yaml"}));
  // pt.yaml lacks this key, so the search resumes where it had stopped and adds the four English
  // names: 3 + 4 = 7 paths in all.
  EXPECT_STREQ(l10n.LocalizeString("farewell"), "Bye");
  EXPECT_EQ(recorder_.asked, (std::vector<std::string>{"locale/pt-BR.yaml", "locale/pt-BR.json", "locale/pt.yaml",
                                                       "locale/en-US.yaml", "locale/en-US.json", "locale/en.yaml",
                                                       "locale/en.json"}));
  // Each name is loaded once, found or not.
  EXPECT_STREQ(l10n.LocalizeString("greeting"), "Olá");
  EXPECT_STREQ(l10n.LocalizeString("farewell"), "Bye");
  EXPECT_EQ(recorder_.asked.size(), 7u);
  // FindString looks in the one named table and does not fall back along the chain, so pt-BR gives
  // null although pt has the key.
  EXPECT_EQ(l10n.FindString("pt-BR", "greeting"), nullptr);
  EXPECT_STREQ(l10n.FindString("pt", "greeting"), "Olá");
  // Upper and lower case are put right.
  l10n.Reset();
  l10n.SetDelegate(&recorder_);
  recorder_.asked.clear();
  l10n.SetLanguage("PT-br");
  l10n.LocalizeString("greeting");
  EXPECT_EQ(recorder_.asked.front(), "locale/pt-BR.yaml");
}

TEST_F(L10NTest, LanguageAndCountryCodes) {
  L10N& l10n = L10N::Get();
  l10n.SetLanguage("zh-Hant");
  // The text is split at the dash and each part is cut to three characters, so "Hant" becomes
  // "Han". The getter keeps the case; only the path has it in capitals.
  EXPECT_EQ(l10n.GetLanguage(), "zh");
  EXPECT_EQ(l10n.GetCountry(), "Han");
  l10n.LocalizeString("x");
  EXPECT_EQ(recorder_.asked.front(), "locale/zh-HAN.yaml");
  // A code without a dash changes the country alone, while "de-AT" below replaces the language as
  // well.
  l10n.SetCountry("CA");
  EXPECT_EQ(l10n.GetLanguage(), "zh");
  EXPECT_EQ(l10n.GetCountry(), "CA");
  l10n.SetCountry("de-AT");
  EXPECT_EQ(l10n.GetLanguage(), "de");
  EXPECT_EQ(l10n.GetCountry(), "AT");
  l10n.SetLanguage("language-country");
  EXPECT_EQ(l10n.GetLanguage(), "lan");
  EXPECT_EQ(l10n.GetCountry(), "cou");
  l10n.SetLanguage("fr");
  EXPECT_EQ(l10n.GetLanguage(), "fr");
  // Reset keeps both.
  l10n.SetCountry("BE");
  l10n.Reset();
  EXPECT_EQ(l10n.GetLanguage(), "fr");
  EXPECT_EQ(l10n.GetCountry(), "BE");
}

TEST_F(L10NTest, UnsetCodesComeFromThePlatformAtMostEveryFiveSeconds) {
  Time_CurrentOverride(FakeNow);
  L10N& l10n = L10N::Get();
  // Empty codes count as unset, which makes the getters ask the platform.
  l10n.SetLanguage("");
  l10n.SetCountry("");
  setenv("LC_ALL", "de_AT.UTF-8", 1);
  g_now += 10;
  EXPECT_EQ(l10n.GetLanguage(), "de");
  EXPECT_EQ(l10n.GetCountry(), "AT");
  setenv("LC_ALL", "pt_", 1);
  // The platform was last read at 1010. At 1014 the old answer still holds; at 1016 more than five
  // seconds have passed and LC_ALL is read again.
  g_now += 4;
  EXPECT_EQ(l10n.GetLanguage(), "de");
  g_now += 2;
  EXPECT_EQ(l10n.GetLanguage(), "pt");
  EXPECT_EQ(l10n.GetCountry(), "");
  // With no country known the first table is "<language>-".
  l10n.LocalizeString("x");
  EXPECT_EQ(recorder_.asked.front(), "locale/pt-.yaml");
  unsetenv("LC_ALL");
}

TEST_F(L10NTest, ValuesAreDecodedOnceOnFirstUse) {
  recorder_.files["locale/en-US.yaml"] = {
      {"amp", "Fish &amp; Chips"}, {"twice", "&amp;amp;"},    {"lines", "two\r\nlines\n"},
      {"numeric", "&#9731; &#x263A;"}, {"_x_", "UNUSED"},   {"x", "UNUSED"},
      {"_y_", "used"},             {"_z", "UNUSED"},
  };
  L10N& l10n = L10N::Get();
  const char* first = l10n.LocalizeString("amp");
  EXPECT_STREQ(first, "Fish & Chips");
  // This compares pointers, not text: the decoded value stays in the table and is handed out
  // again.
  EXPECT_EQ(l10n.LocalizeString("amp"), first);
  EXPECT_STREQ(l10n.LocalizeString("amp"), "Fish & Chips");
  // One decoding turns "&amp;amp;" into "&amp;". Decoding again on the second call would leave a
  // bare "&".
  EXPECT_STREQ(l10n.LocalizeString("twice"), "&amp;");
  EXPECT_STREQ(l10n.LocalizeString("twice"), "&amp;");
  // Carriage returns and line feeds are removed, not turned into spaces.
  EXPECT_STREQ(l10n.LocalizeString("lines"), "twolines");
  EXPECT_STREQ(l10n.LocalizeString("numeric"), "\u2603 \u263a");
  // An entry is dropped when its value is UNUSED and its key both starts and ends with an
  // underscore. "x" and "_z" fail the key part and "_y_" the value part, so only "_x_" is gone.
  EXPECT_STREQ(l10n.FindString("en-US", "x"), "UNUSED");
  EXPECT_STREQ(l10n.FindString("en-US", "_y_"), "used");
  EXPECT_STREQ(l10n.FindString("en-US", "_z"), "UNUSED");
  EXPECT_EQ(l10n.FindString("en-US", "_x_"), nullptr);

  skin::L10NTable table;
  // Values that are not strings are ignored, and a repeated key takes the later value.
  skin::L10NDelegate::AddTranslation(table, "n", core::JSON::kNumber, "3");
  skin::L10NDelegate::AddTranslation(table, "k", core::JSON::kString, "old");
  skin::L10NDelegate::AddTranslation(table, "k", core::JSON::kString, "new");
  EXPECT_EQ(table.count("n"), 0u);
  EXPECT_EQ(table.at("k").text, "new");
}

TEST_F(L10NTest, MissingKeysComeBackAsThemselves) {
  const char* key = "nothing.here";
  const std::string log = test_util::CaptureDebugLog([&] {
    // The result is the caller's own pointer, not a copy, so it lives only as long as the key
    // passed in.
    EXPECT_EQ(L10N::Get().LocalizeString(key), key);
    EXPECT_EQ(L10N::Get().LocalizeString(key), key);
  });
  size_t lines = 0;
  for (size_t at = log.find("Failed to localize (nothing.here)"); at != std::string::npos;
       at = log.find("Failed to localize (nothing.here)", at + 1))
    ++lines;
  // Misses are not remembered as reported: two failed lookups log two lines.
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_DEATH(L10N::Get().LocalizeString(nullptr), "Pointer is NULL");
}

TEST_F(L10NTest, MessageBoxesAreLocalized) {
  recorder_.files["locale/en.json"] = {{"box.text", "Really quit?"}, {"box.caption", "Quit"}};
  int answer = -1;
  const std::string log = test_util::CaptureDebugLog(
      [&] { answer = NativeWindow_MessageBox(nullptr, "box.text", "box.caption", 4 | 0x30); });
  EXPECT_EQ(answer, 7);
  EXPECT_NE(log.find("Quit: Really quit?"), std::string::npos) << log;
  // A null text is shown as an empty one, while the caption is still looked up.
  const std::string empty =
      test_util::CaptureDebugLog([&] { answer = L10N::MessageBoxOverride(nullptr, nullptr, "box.caption", 1); });
  EXPECT_EQ(answer, 2);
  EXPECT_NE(empty.find("Quit: \n"), std::string::npos) << empty;
}

// Tables python's json wrote, read from disk by the file loader.
TEST(L10NFileTest, TablesFromPythonJson) {
  test_util::TempDir dir("kl_l10n");
  std::istringstream expected(skin_test::Fixture("tables " + dir.path()));
  // The file loader reads "locale/..." from the current folder.
  struct Inside {
    // The old folder is saved before the switch. As this object is declared after dir, it is
    // destroyed first, so the process has left the temporary folder by the time dir goes, even
    // when an ASSERT ends the test early.
    explicit Inside(const std::string& folder) : here(std::filesystem::current_path()) {
      std::filesystem::current_path(folder);
    }
    ~Inside() { std::filesystem::current_path(here); }
    std::filesystem::path here;
  } inside(dir.path());
  L10N& l10n = L10N::Get();
  l10n.Reset();
  l10n.SetLanguage("fr-CA");
  int checked = 0;
  for (std::string line; std::getline(expected, line); ++checked) {
    std::istringstream fields(line);
    std::string table, key, value;
    fields >> table >> key >> value;
    // Keys and values come as hex so that spaces and other bytes survive the splitting at blanks;
    // "4869" gives "Hi".
    const auto bytes = [](const std::string& hex) {
      std::string out;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      return out;
    };
    const char* found = l10n.FindString(table.c_str(), bytes(key).c_str());
    // This has to stop the test, because the next line compares found as a C string and cannot
    // take null.
    ASSERT_NE(found, nullptr) << line;
    EXPECT_EQ(found, bytes(value)) << line;
  }
  // Without the count, a fixture that printed nothing would pass the loop unnoticed.
  EXPECT_EQ(checked, 7);
  // The chain takes fr-CA (a .yaml file holding JSON) before fr.
  EXPECT_STREQ(l10n.LocalizeString("title"), "Titre canadien");
  EXPECT_STREQ(l10n.LocalizeString("accent"), "D\u00e9j\u00e0 vu");
  // A key inside a nested object is joined to its parent's name with a backslash.
  EXPECT_STREQ(l10n.FindString("fr", "nested\\inner"), "dedans");
  EXPECT_EQ(l10n.FindString("fr", "count"), nullptr);
  EXPECT_EQ(l10n.FindString("fr", "flag"), nullptr);
  // A table cut off keeps what was read before the error.
  EXPECT_STREQ(l10n.FindString("broken", "first"), "kept");
  EXPECT_EQ(l10n.FindString("broken", "second"), nullptr);

  skin::L10NFileLoader loader;
  skin::L10NTable table;
  // False does not mean that nothing was added: this same file gave "kept" above.
  EXPECT_FALSE(loader.Load("locale/broken.json", table));
  EXPECT_FALSE(loader.Load("locale/missing.json", table));
  EXPECT_TRUE(loader.Load("locale/fr.json", table));
  l10n.Reset();
}

}  // namespace
