// The data-file task types run from workflow documents; what they write is
// read back by python's json, plistlib and xml.etree, and what python
// writes is read by them.

#include "workflow/datafiletasks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/workflow/doc_server.h"
#include "tests/workflow/workflow_test_util.h"

namespace {

using workflow_test::Errors;
using workflow_test::Holds;
using workflow_test::Notifications;
using workflow_test::RunToEnd;
using workflow_test::TestWorkflow;
using test_util::ReadFile;
using test_util::WriteFile;

// The pointer is kept only so that the registration has an initializer to run in, before main
// starts any test. gtest owns the environment from then on, so nothing here may delete it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new workflow_test::WebEnvironment);

// Task "t" and outcome tasks "r" ("read") and "n" ("notRead").
std::string Doc(const std::string& body) {
  // The body is pasted under "t:" as it stands, so its lines must be indented by two spaces and
  // the last must not end in a newline. "read" and "notRead" follow it at the same depth and so
  // become arguments of "t".
  return "t:\n" + body + "\n  read: r\n  notRead: n\nr:\n  type: Log\n  message: ran read\nn:\n  type: Log\n"
         "  message: ran notRead\n";
}

// Runs a python program (given on stdin) and returns what it printed.
std::string Python(const std::string& program) {
  // The program goes through a script file, which spares the quotes and newlines in it from shell
  // escaping. Only standard output is piped back: a traceback goes to the test's own stderr and
  // the returned text falls short of the expected one, which is how a python failure shows up.
  // Trailing newlines are cut so that callers can compare with plain "True".
  test_util::TempDir dir;
  const std::string script = dir.path() + "/p.py";
  WriteFile(script, program);
  std::string out;
  FILE* p = popen(("/usr/bin/python3 " + script).c_str(), "r");
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// One status per line, so that a single search covers whatever the task fired during its run.
std::string Statuses(const Notifications& n) {
  std::string all;
  for (const std::string& info : n.Infos("Task", "Status")) all += info + "\n";
  return all;
}

TEST(DataFileTaskTest, JSONReadLooksUpPaths) {
  test_util::TempDir dir;
  const std::string file = dir.path() + "/doc.json";
  // Python writes the input, so the reader is checked against a serializer that shares no code
  // with it.
  Python("import json\njson.dump({'a': {'b': 1, 'c': [1, 2]}, 's': 'x'}, open('" + file + "', 'w'))\n");
  // The expected status repeats the key as it was asked for: "a.b" comes back as one flat name,
  // while "a" brings its whole object. One missing key among several turns the outcome to
  // "notRead", yet the value that was found is still reported. An absent file is a failure unless
  // ignoreError is set, and then it counts as "notRead".
  struct Case {
    std::string body;
    const char* ran;     // "read", "notRead" or "" for a failure
    const char* status;  // held by the statuses fired
  } cases[] = {
      {"  type: JSONRead\n  path: " + file + "\n  key: a.b", "read", R"({"b":1})"},
      {"  type: JSONRead\n  path: " + file + "\n  key: a", "read", R"({"a":{"b":1,"c":[1,2]}})"},
      {"  type: JSONRead\n  path: " + file + "\n  keys: [a.b, missing]", "notRead", R"({"b":1})"},
      {"  type: JSONRead\n  content: '{\"k\": true}'\n  key: k", "read", R"({"k":true})"},
      {"  type: JSONRead\n  path: " + dir.path() + "/none.json\n  key: a", "", ""},
      {"  type: JSONRead\n  path: " + dir.path() + "/none.json\n  ignoreError: true\n  key: a", "notRead", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Created ahead of the run, since the statuses are fired while the task is running.
    Notifications n({"Task"});
    TestWorkflow w(Doc(c.body));
    const std::string result = RunToEnd(w, "t");
    // Success and outcome are separate: "notRead" is still a successful task. Only the cases with
    // an empty "ran" expect failure, and for those neither outcome task may log.
    EXPECT_EQ(Holds(result, "\"successful\":true"), *c.ran != 0) << result;
    EXPECT_EQ(w.Logged("ran read"), std::string(c.ran) == "read");
    EXPECT_EQ(w.Logged("ran notRead"), std::string(c.ran) == "notRead");
    EXPECT_TRUE(Holds(Statuses(n), c.status)) << Statuses(n);
  }
  // The mixed case again, this time for the log, which must name the key that was not found.
  TestWorkflow keys(Doc("  type: JSONRead\n  path: " + file + "\n  keys: [a.b, missing]"));
  RunToEnd(keys, "t");
  EXPECT_TRUE(keys.Logged("Key not found - missing"));
  // With no source to read from, the task must fail on its arguments before it looks for any key.
  TestWorkflow missing(Doc("  type: JSONRead\n  key: a"));
  EXPECT_EQ(Errors(RunToEnd(missing, "t")), R"("errors":["Task_Error_MissingArg"])");
  EXPECT_TRUE(missing.Logged("path/content argument not defined"));
}

TEST(DataFileTaskTest, JSONWriteAgreesWithPython) {
  test_util::TempDir dir;
  const std::string file = dir.path() + "/out.json";
  // A dot in a key makes a nested object, so "x.y: 5" becomes {"x": {"y": 5}}. The list is left
  // out without an error: python's expected document below has no "list" although the task reports
  // none.
  TestWorkflow w(Doc("  type: JSONWrite\n  path: " + file +
                     "\n  keyValuePairs:\n    x.y: 5\n    flag: true\n    f: 1.5\n    name: n\n    list: [1]"));
  EXPECT_EQ(Errors(RunToEnd(w, "t")), R"("errors":[])");
  EXPECT_EQ(Python("import json\nprint(json.load(open('" + file + "')) == {'x': {'y': 5}, 'flag': True, 'f': 1.5, "
                   "'name': 'n'})\n"),
            "True")
      << ReadFile(file);
  // Other keys stay, and so does the file's mode.
  chmod(file.c_str(), 0640);
  // The single key/value form, aimed at an object that already exists. "z" must join "y" inside
  // "x" instead of replacing the object.
  TestWorkflow again(Doc("  type: JSONWrite\n  path: " + file + "\n  key: x.z\n  value: q"));
  EXPECT_EQ(Errors(RunToEnd(again, "t")), R"("errors":[])");
  EXPECT_EQ(Python("import json\nd = json.load(open('" + file + "'))\nprint(d['x'], d['flag'])\n"),
            "{'y': 5, 'z': 'q'} True");
  // 0640 was set by hand because it is an unlikely mode for a newly created file. A save that
  // replaces the file without carrying the mode over would show here.
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A file that is not JSON is refused and left as it was.
  const std::string bad = dir.path() + "/bad.json";
  // The doubled comma makes this invalid JSON. Starting afresh from an empty document would lose
  // the user's content, so the bytes must be the same after the refused write.
  WriteFile(bad, "{\"a\": 1,,");
  TestWorkflow refused(Doc("  type: JSONWrite\n  path: " + bad + "\n  key: a\n  value: 2"));
  EXPECT_EQ(Errors(RunToEnd(refused, "t")), R"("errors":["Json_Error_Open"])");
  EXPECT_EQ(ReadFile(bad), "{\"a\": 1,,");
  TestWorkflow nothing(Doc("  type: JSONWrite\n  path: " + file));
  EXPECT_EQ(Errors(RunToEnd(nothing, "t")), R"("errors":["Task_Error_MissingArg"])");
  EXPECT_TRUE(nothing.Logged("key/keyValuePairs argument not defined"));
  // The two entries are out.json and bad.json. A third would be something left behind by one of
  // the writes above, the refused one included.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2) << "no temporary file left";
}

TEST(DataFileTaskTest, PlistAgreesWithPython) {
  test_util::TempDir dir;
  // Both encodings go through the same file name and the same expectations, so the reader has to
  // tell them apart by content.
  for (const char* format : {"FMT_BINARY", "FMT_XML"}) {
    SCOPED_TRACE(format);
    const std::string file = dir.path() + "/in.plist";
    Python("import plistlib\nplistlib.dump({'a': {'n': 7}, 'b': True, 's': 't', 'f': 2.5, 'd': {'x': 1}}, open('" +
           file + "', 'wb'), fmt=plistlib." + format + ")\n");
    Notifications n({"Task"});
    TestWorkflow w(Doc("  type: PlistRead\n  path: " + file + "\n  keys: [a.n, b, s, f]"));
    RunToEnd(w, "t");
    EXPECT_TRUE(w.Logged("ran read"));
    const std::string statuses = Statuses(n);
    // One value of each scalar kind: integer, boolean, string and real. The nested integer is
    // reported under its dotted name, "a.n".
    for (const char* held : {"\"a.n\":7", "\"b\":true", "\"s\":\"t\"", "\"f\":2.5"})
      EXPECT_TRUE(Holds(statuses, held)) << held << "\n" << statuses;
    EXPECT_TRUE(w.Logged("Key found - a.n=7"));
    // "d" is present but holds a dictionary, and a container counts as not found here. JSONRead
    // differs: it returns the whole object for such a key.
    TestWorkflow container(Doc("  type: PlistRead\n  path: " + file + "\n  key: d"));
    RunToEnd(container, "t");
    EXPECT_TRUE(container.Logged("ran notRead"));
  }
  const std::string out = dir.path() + "/out.plist";
  // The target does not exist yet, so this also covers creating a plist from nothing, with the
  // dictionary "a" made on the way to "a.n".
  TestWorkflow w(Doc("  type: PlistWrite\n  path: " + out + "\n  keyValuePairs:\n    a.n: 3\n    b: false\n    s: text"));
  EXPECT_EQ(Errors(RunToEnd(w, "t")), R"("errors":[])");
  EXPECT_TRUE(Holds(ReadFile(out), "<?xml"));
  EXPECT_EQ(Python("import plistlib\nprint(plistlib.load(open('" + out + "', 'rb')) == {'a': {'n': 3}, 'b': False, "
                   "'s': 'text'})\n"),
            "True")
      << ReadFile(out);
  // An array value is an error for PlistWrite, whereas JSONWrite above leaves it out and succeeds.
  TestWorkflow list(Doc("  type: PlistWrite\n  path: " + out + "\n  key: l\n  value: [1]"));
  EXPECT_EQ(Errors(RunToEnd(list, "t")), R"("errors":["Plist_Error_Write"])");
  TestWorkflow missing(Doc("  type: PlistRead\n  key: a"));
  EXPECT_EQ(Errors(RunToEnd(missing, "t")), R"("errors":["Task_Error_MissingArg"])");
}

TEST(DataFileTaskTest, XMLAgreesWithPython) {
  test_util::TempDir dir;
  const std::string file = dir.path() + "/doc.xml";
  WriteFile(file, "<root a=\"1\"><t>old</t><e x=\"1\">v</e></root>");
  // A leading "-" names an attribute, so "root.-b" sets b="2" on the root. "root.t" replaces the
  // text "old". The existing "e" carries an attribute and is kept, with "second" added as another
  // "e" after it. "root.n.m" creates both levels.
  TestWorkflow w(Doc("  type: XMLWrite\n  path: " + file +
                     "\n  keyValuePairs:\n    root.-b: 2\n    root.t: new\n    root.e: second\n    root.n.m: 0.1"));
  EXPECT_EQ(Errors(RunToEnd(w, "t")), R"("errors":[])");
  // Attribute "a" was not among the keys, so its old value shows that the root was edited and not
  // rebuilt. 0.1 must come back with exactly the digits that were given.
  EXPECT_EQ(Python("import xml.etree.ElementTree as E\nr = E.parse('" + file + "').getroot()\n"
                   "print(r.get('a'), r.get('b'), r.find('t').text, [e.text for e in r.findall('e')], "
                   "r.find('n/m').text)\n"),
            "1 2 new ['v', 'second'] 0.1")
      << ReadFile(file);
  Notifications n({"Task"});
  // As with JSONRead, one missing key decides the outcome while the found value "new" is still in
  // the status.
  TestWorkflow read(Doc("  type: XMLRead\n  path: " + file + "\n  keys: [root.t, root.none]"));
  RunToEnd(read, "t");
  EXPECT_TRUE(read.Logged("ran notRead"));
  EXPECT_TRUE(Holds(Statuses(n), "new")) << Statuses(n);
  // XMLRead goes on to report the failed open after the missing argument, so two errors are
  // expected here in this order, where JSONRead gives one.
  TestWorkflow neither(Doc("  type: XMLRead\n  key: root.t"));
  EXPECT_EQ(Errors(RunToEnd(neither, "t")), R"("errors":["Task_Error_MissingArg","Xml_Error_Open"])");
}

TEST(DataFileTaskTest, ReadersFetchURLs) {
  workflow_test::DocServer server;
  // Port 0 means the server is not listening. The test stops here because each URL below would be
  // useless.
  ASSERT_NE(server.Port(), 0);
  server.Write("doc.json", R"({"a": {"b": "fetched"}})");
  server.Write("doc.xml", "<root><t>fetched xml</t></root>");
  struct Case {
    std::string body;
    const char* status;
  } cases[] = {
      {"  type: JSONRead\n  url: " + server.Url("doc.json") + "\n  authenticate: false\n  key: a.b", R"({"b":"fetched"})"},
      {"  type: XMLRead\n  url: " + server.Url("doc.xml") + "\n  authenticate: false\n  key: root.t", "fetched xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Notifications n({"Task"});
    TestWorkflow w(Doc(c.body));
    EXPECT_TRUE(Holds(RunToEnd(w, "t"), "\"successful\":true"));
    EXPECT_TRUE(w.Logged("ran read"));
    EXPECT_TRUE(Holds(Statuses(n), c.status)) << Statuses(n);
  }
  workflow_test::FakeClock clock(1);  // past the retry waits
  // Nothing was written under this name, so the fetch fails. That must fail the task: "notRead" is
  // kept for a document that was read but lacks the key.
  TestWorkflow gone(Doc("  type: JSONRead\n  url: " + server.Url("none.json") + "\n  authenticate: false\n  key: a"));
  const std::string goneResult = RunToEnd(gone, "t", 60);
  EXPECT_TRUE(Holds(goneResult, "\"successful\":false")) << goneResult;
  EXPECT_FALSE(gone.Logged("ran notRead"));
}

// Inside a private mount namespace, a tmpfs too small for the new document.
TEST(DataFileTaskTest, FullDiskKeepsTheOldFile) {
  // This test plays two parts. Started normally, it skips this block, builds a small file system
  // and runs its own binary again with the variable set. That second process enters here, does the
  // real check and returns before it could start a third.
  if (const char* full = std::getenv("KL_FULL_TMPFS")) {
    const std::string file = std::string(full) + "/doc.json";
    WriteFile(file, "{\"old\": 1}");
    // 64 KiB cannot fit on the 16 KiB tmpfs, while the small old document can. The save must
    // therefore fail part way, and the old content must survive it.
    std::string big(64 * 1024, 'x');
    TestWorkflow w(Doc("  type: JSONWrite\n  path: " + file + "\n  key: big\n  value: " + big));
    EXPECT_EQ(Errors(RunToEnd(w, "t")), R"("errors":["Json_Error_Save"])");
    EXPECT_EQ(ReadFile(file), "{\"old\": 1}");
    return;
  }
  // Being root is not enough where namespaces are forbidden, as in some containers, so unshare is
  // tried once on a harmless command.
  if (geteuid() != 0 || system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "needs root and unshare";
  test_util::TempDir dir;
  // The link has to be resolved in this process. Inside the shell command /proc/self would no
  // longer mean the test binary.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // Mounts are made private first so that the tmpfs does not propagate out of the namespace; it
  // goes away when the last process in there exits. The filter limits the second run to this one
  // test.
  const std::string command = "unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs -o size=16k tmpfs " +
                              dir.path() + " && KL_FULL_TMPFS=" + dir.path() + " " + self +
                              " --gtest_filter=DataFileTaskTest.FullDiskKeepsTheOldFile'";
  // The inner gtest run exits with a nonzero status when an expectation fails, so its result
  // arrives here as the shell's status.
  EXPECT_EQ(system(command.c_str()), 0);
}

}  // namespace
