#include "core/mime.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string TypeOf(std::string_view name) {
  const core::Mime& mime = core::Mime::Find(name);
  return std::string(mime.type) + "/" + mime.subtype;
}

TEST(MimeTest, FindByExtension) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"D:\\site\\index.HTML", "text/html"},
      {"archive.tar.gz", "application/x-gzip"},
      {"README", "application/octet-stream"},
      {"dir.d/README", "application/octet-stream"},
      {"c:file", "application/octet-stream"},
      {"dir.d\\README", "application/octet-stream"},
      {"file.", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"photo.jpg", "image/jpeg"},
      {"notes.YML", "text/x-yaml"},
      {"/srv/app/main.js", "application/x-javascript"},
      {"data.json", "application/json"},
      {"font.woff", "application/x-font-woff"},
      {"image.svg", "image/svg+xml"},
      {"style.CSS", "text/css"},
      {"movie.unknownext", "application/octet-stream"},
      {".bashrc", "application/octet-stream"},
      {"x.Z", "application/x-compress"},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeOf(c.name), c.type) << c.name;
  // The same constant every time.
  EXPECT_EQ(&core::Mime::Find("a.png"), &core::Mime::Find("b.PNG"));
}

TEST(MimeTest, ContainsText) {
  const struct {
    const char* type;
    bool text;
  } cases[] = {
      {"text/anything", true},
      {"TEXT/plain", true},
      {"application/json; charset=utf-8", true},
      {"APPLICATION/XML", true},
      {"application/x-www-form-urlencoded", true},
      {"application/x-latex", true},
      {"application/soap+xml", false},
      {"application/octet-stream", false},
      {"application/jsonx", false},
      {"application/", false},
      {"image/svg+xml", false},
      {"", false},
      {"text", false},
  };
  for (const auto& c : cases) EXPECT_EQ(core::Mime::ContainsText(c.type), c.text) << c.type;
}

}  // namespace
