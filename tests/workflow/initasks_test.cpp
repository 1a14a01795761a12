// IniRead, IniWrite and Macro inside workflows: what IniWrite writes is read
// back by python's configparser; IniRead's outcomes; a file that cannot be
// read stays as it was; macros from arguments and from a served YAML
// document, local to the workflow or global.

#include "workflow/initasks.h"

#include <gtest/gtest.h>

#include "core/webget.h"
#include "tests/workflow/doc_server.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/workflowapp.h"

namespace {

using namespace workflow_test;

// Runs the INI and macro tasks from YAML documents and checks their effects from outside: through
// python's configparser, raw file bytes, log lines, notifications and macro expansion. The fixture
// gives each test its own directory and a minimal application, and puts the directory's path into
// the documents. Within a test, tasks are run one at a time by name, and later ones often build on
// the files or macros of earlier ones.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new workflow_test::WebEnvironment);

class IniTaskTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, though TearDown is still called.
  void SetUp() override { ASSERT_TRUE(WorkflowApp_InitMinimal("prog")); }
  void TearDown() override { WorkflowApp_RemoveMinimal(); }
  // python's configparser reading of the file, as JSON {section: {key: value}}.
  std::string Python(const std::string& path, const char* encoding) {
    // Keeps the case of keys, leaves percent signs alone and sorts the output, so results can be
    // compared as plain text. configparser skips a file it cannot open, which would give {}, and
    // it rejects keys that stand before the first section.
    test_util::WriteFile(dir.Path("read.py"), R"(
import configparser, json, sys
p = configparser.ConfigParser(interpolation=None)
p.optionxform = str
p.read(sys.argv[1], encoding=sys.argv[2])
print(json.dumps({s: dict(p[s]) for s in p.sections()}, sort_keys=True))
)");
    std::string out;
    test_util::RunCommand(std::string(test_util::kPython) + " " + dir.Path("read.py") + " " + path + " " + encoding,
                          &out);
    return std::string(StringTrim(out));
  }
  // Replaces every DIR, searching from the start each time, so the directory's path must not
  // itself contain DIR or the loop would not end.
  std::string Document(std::string text) {
    for (size_t at = text.find("DIR"); at != std::string::npos; at = text.find("DIR"))
      text.replace(at, 3, dir.path());
    return text;
  }

  // gtest builds a new fixture for each test, so files never carry over from one test to the next.
  test_util::TempDir dir{"kl_ini"};
};

TEST_F(IniTaskTest, IniWriteWritesWhatConfigparserReadsBack) {
  TestWorkflow workflow(Document(R"(
w1: {type: IniWrite, path: DIR/a.ini, section: main, keyValuePairs: {name: "{lower:ABC}", multi: "a\nb", semi: "x;y\\z"}}
w2: {type: IniWrite, path: DIR/a.ini, section: other, key: count, value: 3}
w3: {type: IniWrite, path: DIR/a.ini, section: main, key: name, value: "again"}
u: {type: IniWrite, path: DIR/u.ini, unicode: true, section: "s", key: "k", value: "é€"}
nopath: {type: IniWrite, key: k, value: v}
nopairs: {type: IniWrite, path: DIR/b.ini}
)"));
  // The order matters: w1 creates the file, w2 adds a section, and w3 replaces name while multi
  // and semi must survive.
  for (const char* name : {"w1", "w2", "w3", "u"}) {
    const std::string result = RunToEnd(workflow, name);
    EXPECT_TRUE(Holds(result, R"("successful":true)")) << name << " " << result;
  }
  // The macro appears unexpanded in the log. w3 overwrites this value later, so the file can no
  // longer show it.
  EXPECT_TRUE(workflow.Logged("Write value name = {lower:ABC}"));
  // Escapes stay in the text configparser sees.
  EXPECT_EQ(Python(dir.Path("a.ini"), "utf-8-sig"),
            R"({"main": {"multi": "a\\nb", "name": "again", "semi": "x;y\\\\z"}, "other": {"count": "3"}})");
  EXPECT_EQ(Python(dir.Path("u.ini"), "utf-16"), R"({"s": {"k": "\u00e9\u20ac"}})");
  const std::string unicode = test_util::ReadFile(dir.Path("u.ini"));
  ASSERT_GE(unicode.size(), 2u);
  // The utf-16 decoder accepts either byte order, so the little-endian mark is checked on the raw
  // bytes.
  EXPECT_EQ(unicode.substr(0, 2), "\xFF\xFE");

  EXPECT_TRUE(Holds(RunToEnd(workflow, "nopath"), kTaskErrorMissingArg));
  EXPECT_TRUE(Holds(RunToEnd(workflow, "nopairs"), kTaskErrorMissingArg));
  // The missing argument must be found before the file is created.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("b.ini")));
}

TEST_F(IniTaskTest, AFileThatCannotBeReadIsLeftAsItWas) {
  // A UTF-32 byte order mark: the reader refuses it.
  const std::string bytes("\x00\x00\xFE\xFFk=v\n", 8);
  // The length 8 is given explicitly above because the bytes start with zeros, at which a plain C
  // string would end.
  test_util::WriteFile(dir.Path("bad.ini"), bytes);
  chmod(dir.Path("bad.ini").c_str(), 0640);
  TestWorkflow workflow(Document(R"(
w: {type: IniWrite, path: DIR/bad.ini, key: k, value: new}
r: {type: IniRead, path: DIR/bad.ini, key: k}
)"));
  // IniWrite loads the existing file before changing it, so a failed load must end the task before
  // it saves anything.
  EXPECT_TRUE(Holds(RunToEnd(workflow, "w"), "Ini_Error_Open"));
  EXPECT_EQ(test_util::ReadFile(dir.Path("bad.ini")), bytes);
  EXPECT_TRUE(Holds(RunToEnd(workflow, "r"), "Ini_Error_Open"));
  // A folder exists and does not load: the same error, and it stays a folder.
  std::filesystem::create_directory(dir.Path("folder.ini"));
  TestWorkflow onFolder(Document(R"(
w: {type: IniWrite, path: DIR/folder.ini, key: k, value: new}
r: {type: IniRead, path: DIR/folder.ini, key: k}
)"));
  for (const char* task : {"w", "r"}) {
    const std::string result = RunToEnd(onFolder, task);
    EXPECT_TRUE(Holds(result, "Ini_Error_Open")) << task << " " << result;
    // A save error would mean that the task had gone on to write after the failed load.
    EXPECT_FALSE(Holds(result, "Ini_Error_Save")) << task << " " << result;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path("folder.ini")));
  // A rewrite keeps the file's mode.
  test_util::WriteFile(dir.Path("ok.ini"), "[s]\nk=v\n");
  // An uncommon mode, which a newly created file would not get by default, so the check below
  // notices if the rewrite loses it.
  chmod(dir.Path("ok.ini").c_str(), 0604);
  TestWorkflow writer(Document("w: {type: IniWrite, path: DIR/ok.ini, section: s, key: k2, value: v2}\n"));
  EXPECT_TRUE(Holds(RunToEnd(writer, "w"), R"("successful":true)"));
  struct stat info {};
  ASSERT_EQ(stat(dir.Path("ok.ini").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0604u);
  EXPECT_EQ(Python(dir.Path("ok.ini"), "utf-8-sig"), R"({"s": {"k": "v", "k2": "v2"}})");
}

TEST_F(IniTaskTest, IniReadChoosesReadOrNotRead) {
  // "top" stands before any section header, and "other" holds an escaped semicolon that must be
  // read back as x;y.
  test_util::WriteFile(dir.Path("r.ini"), "top=1\n[main]\nname=abc\nother=x\\;y\n");
  Notifications seen({"Task"});
  // Here yes and no are names of the two log tasks at the end, not booleans.
  TestWorkflow workflow(Document(R"(
some: {type: IniRead, path: DIR/r.ini, section: main, keys: [name, absent], read: yes, notRead: no}
all: {type: IniRead, path: DIR/r.ini, section: main, keys: [name, other], read: yes, notRead: no}
fallback: {type: IniRead, path: DIR/r.ini, keys: [], key: top, read: yes, notRead: no}
nosection: {type: IniRead, path: DIR/r.ini, section: gone, key: name, read: yes, notRead: no}
nofile: {type: IniRead, path: DIR/none.ini, key: name}
nokeys: {type: IniRead, path: DIR/r.ini}
yes: {type: Log, message: "outcome read"}
no: {type: Log, message: "outcome notRead"}
)"));
  std::string result = RunToEnd(workflow, "some");
  EXPECT_TRUE(Holds(result, R"("successful":true)")) << result;
  // One absent key out of two is enough for notRead, yet the task still succeeds.
  EXPECT_TRUE(workflow.Logged("outcome notRead"));
  EXPECT_FALSE(workflow.Logged("outcome read"));
  std::vector<std::string> statuses = seen.Infos("Task", "Status");
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), R"({"name":"abc"})"), statuses.end());
  // An absent key is still reported, with an empty value.
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), R"({"absent":""})"), statuses.end());

  // Lines and notifications pile up across runs, so without clearing them an earlier outcome could
  // satisfy the next check.
  workflow.lines.clear();
  seen.Clear();
  RunToEnd(workflow, "all");
  EXPECT_TRUE(workflow.Logged("outcome read"));
  statuses = seen.Infos("Task", "Status");
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), R"({"other":"x;y"})"), statuses.end());
  workflow.lines.clear();
  // An empty keys list falls back to key, and without a section the key is looked up before the
  // first header.
  RunToEnd(workflow, "fallback");
  EXPECT_TRUE(workflow.Logged("Read value top = 1"));
  EXPECT_TRUE(workflow.Logged("outcome read"));
  workflow.lines.clear();
  // A missing section is treated like a missing key, while the missing file below is an error.
  result = RunToEnd(workflow, "nosection");
  EXPECT_TRUE(workflow.Logged("outcome notRead"));
  EXPECT_TRUE(Holds(result, R"("successful":true)")) << result;
  EXPECT_TRUE(Holds(RunToEnd(workflow, "nofile"), "Ini_Error_Open"));
  EXPECT_TRUE(Holds(RunToEnd(workflow, "nokeys"), kTaskErrorMissingArg));
  EXPECT_TRUE(workflow.Logged("keys/key argument not defined"));
}

TEST_F(IniTaskTest, MacrosGoToTheWorkflowOrTheApplication) {
  // Declared before the workflow, so it is destroyed after it and can serve requests for as long
  // as the workflow exists.
  DocServer server;
  server.Write("macros.yaml", "fetched: one\ncount: 2\n");
  TestWorkflow workflow(R"(
local: {type: Macro, key: num, value: 5}
pairs: {type: Macro, keyValuePairs: {a: "{num}x", b: true}}
global: {type: Macro, global: true, key: shared, value: "everywhere"}
missing: {type: Macro}
fetch: {type: Macro, authenticate: false, url: ")" + server.Url("macros.yaml") + R"("}
)");
  // A second workflow, used to tell local macros from global ones: num must not reach it, while
  // shared must.
  TestWorkflow other;
  EXPECT_TRUE(Holds(RunToEnd(workflow, "local"), R"("successful":true)"));
  EXPECT_EQ(Workflow_ExpandString(workflow, "{num}"), "5");
  EXPECT_NE(Workflow_ExpandString(other, "{num}"), "5");
  // Needs num from the run of "local" above: {num}x becomes 5x, and the YAML boolean becomes the
  // text true.
  RunToEnd(workflow, "pairs");
  EXPECT_EQ(Workflow_ExpandString(workflow, "{a}-{b}"), "5x-true");
  RunToEnd(workflow, "global");
  EXPECT_TRUE(workflow.Logged("Adding macro shared=everywhere (global)"));
  EXPECT_EQ(Workflow_ExpandString(other, "{shared}"), "everywhere");
  EXPECT_TRUE(Holds(RunToEnd(workflow, "missing"), kTaskErrorMissingArg));
  const std::string result = RunToEnd(workflow, "fetch", 30);
  EXPECT_TRUE(Holds(result, R"("successful":true)")) << result;
  // Each top-level key of the served document has become a macro, the number 2 as text.
  EXPECT_EQ(Workflow_ExpandString(workflow, "{fetched}/{count}"), "one/2");
}

}  // namespace
