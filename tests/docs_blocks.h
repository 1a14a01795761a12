#pragma once
// The examples of the guides in docs/, for the tests that run them as they
// stand: a fenced block whose info string names a file after its language
// ("```json app.json") is that file's text.

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "tests/core/test_util.h"
#include "tests/test_paths.h"

namespace docs_blocks {

// The named blocks of a Markdown text, by file name. A block indented
// under a list item loses its indent.
inline std::map<std::string, std::string> FilesOf(const std::string& markdown) {
  std::map<std::string, std::string> files;
  std::istringstream in(markdown);
  const std::regex opening("^( *)```[A-Za-z0-9]+ +([^ ]+) *$");
  const std::regex fence("^ *```.*$");
  std::string line, name, body;
  size_t indent = 0;
  bool inside = false;
  while (std::getline(in, line)) {
    std::smatch match;
    if (!inside && std::regex_match(line, match, opening)) {
      inside = true;
      indent = match[1].length();
      name = match[2];
      body.clear();
    } else if (!inside && std::regex_match(line, fence)) {
      inside = true;
      name.clear();
    } else if (inside && line.find_first_not_of(' ') != std::string::npos &&
               line.substr(line.find_first_not_of(' ')) == "```") {
      inside = false;
      if (!name.empty()) files[name] = body;
    } else if (inside) {
      body += (line.size() >= indent && line.find_first_not_of(' ') >= indent ? line.substr(indent) : line) + "\n";
    }
  }
  return files;
}

// The named blocks of docs/<page>.
inline std::map<std::string, std::string> FilesOfPage(const std::string& page) {
  return FilesOf(test_util::ReadFile(test_paths::SourceDir() + "/docs/" + page));
}

}  // namespace docs_blocks
