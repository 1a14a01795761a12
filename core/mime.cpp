#include "core/mime.h"

#include <unordered_map>

#include "core/str.h"

namespace core {
namespace {

struct MimeRow {
  const char* extension;
  Mime mime;
};

// The first row (the empty extension) is the default.
constexpr MimeRow kMimeRows[] = {
    {"", {"application", "octet-stream"}},
    {"a", {"application", "octet-stream"}},
    {"bin", {"application", "octet-stream"}},
    {"class", {"application", "octet-stream"}},
    {"dll", {"application", "octet-stream"}},
    {"dmg", {"application", "octet-stream"}},
    {"dms", {"application", "octet-stream"}},
    {"dump", {"application", "octet-stream"}},
    {"exe", {"application", "octet-stream"}},
    {"lha", {"application", "octet-stream"}},
    {"lzh", {"application", "octet-stream"}},
    {"o", {"application", "octet-stream"}},
    {"so", {"application", "octet-stream"}},
    {"asc", {"text", "plain"}},
    {"c", {"text", "plain"}},
    {"cpp", {"text", "plain"}},
    {"h", {"text", "plain"}},
    {"hpp", {"text", "plain"}},
    {"nfo", {"text", "plain"}},
    {"txt", {"text", "plain"}},
    {"css", {"text", "css"}},
    {"etx", {"text", "x-setext"}},
    {"htc", {"text", "x-component"}},
    {"htm", {"text", "html"}},
    {"html", {"text", "html"}},
    {"shtm", {"text", "html"}},
    {"shtml", {"text", "html"}},
    {"rtf", {"text", "rtf"}},
    {"rtx", {"text", "richtext"}},
    {"sgm", {"text", "sgml"}},
    {"sgml", {"text", "sgml"}},
    {"tsv", {"text", "tab-separated-values"}},
    {"yaml", {"text", "x-yaml"}},
    {"yml", {"text", "x-yaml"}},
    {"bmp", {"image", "bmp"}},
    {"cgm", {"image", "cgm"}},
    {"cmx", {"image", "x-cmd"}},
    {"gif", {"image", "gif"}},
    {"ief", {"image", "ief"}},
    {"jfif", {"image", "jpeg"}},
    {"jpe", {"image", "jpeg"}},
    {"jpeg", {"image", "jpeg"}},
    {"jpg", {"image", "jpeg"}},
    {"pbm", {"image", "x-portable-bitmap"}},
    {"pgm", {"image", "x-portable-graymap"}},
    {"png", {"image", "png"}},
    {"pnm", {"image", "x-portable-anymap"}},
    {"ppm", {"image", "x-portable-pixmap"}},
    {"ras", {"image", "x-cmu-raster"}},
    {"rgb", {"image", "x-rgb"}},
    {"svg", {"image", "svg+xml"}},
    {"tif", {"image", "tiff"}},
    {"tiff", {"image", "tiff"}},
    {"xbm", {"image", "x-xbitmap"}},
    {"xpm", {"image", "x-xpixmap"}},
    {"xwd", {"image", "x-xwindowdump"}},
    {"aif", {"audio", "x-aiff"}},
    {"aifc", {"audio", "x-aiff"}},
    {"aiff", {"audio", "x-aiff"}},
    {"au", {"audio", "basic"}},
    {"snd", {"audio", "basic"}},
    {"kar", {"audio", "midi"}},
    {"mid", {"audio", "midi"}},
    {"midi", {"audio", "midi"}},
    {"m3u", {"audio", "x-mpegurl"}},
    {"mp3url", {"audio", "x-mpegurl"}},
    {"mp2", {"audio", "mpeg"}},
    {"mp3", {"audio", "mpeg"}},
    {"mpga", {"audio", "mpeg"}},
    {"pls", {"audio", "x-scpls"}},
    {"ra", {"audio", "x-realaudio"}},
    {"ram", {"audio", "x-pn-realaudio"}},
    {"rm", {"audio", "x-pn-realaudio"}},
    {"rpm", {"audio", "x-pn-realaudio-plugin"}},
    {"stream", {"audio", "x-qt-stream"}},
    {"wav", {"audio", "wav"}},
    {"wax", {"audio", "x-ms-wax"}},
    {"wma", {"audio", "x-ms-wma"}},
    {"asf", {"video", "x-ms-asf"}},
    {"asx", {"video", "x-ms-asf"}},
    {"avi", {"video", "x-msvideo"}},
    {"mov", {"video", "quicktime"}},
    {"qt", {"video", "quicktime"}},
    {"movie", {"video", "x-sgi-movie"}},
    {"mv", {"video", "x-sgi-movie"}},
    {"mpe", {"video", "mpeg"}},
    {"mpeg", {"video", "mpeg"}},
    {"mpg", {"video", "mpeg"}},
    {"viv", {"video", "vnd.vivo"}},
    {"vx", {"video", "x-rad-screenplay"}},
    {"wm", {"video", "x-ms-wm"}},
    {"wmv", {"video", "x-ms-wmv"}},
    {"wmx", {"video", "x-ms-wmx"}},
    {"wvx", {"video", "x-ms-wvx"}},
    {"aam", {"application", "x-authorware-map"}},
    {"aas", {"application", "x-authorware-seg"}},
    {"ai", {"application", "postscript"}},
    {"eps", {"application", "postscript"}},
    {"ps", {"application", "postscript"}},
    {"atom", {"application", "atom+xml"}},
    {"bat", {"application", "cd"}},
    {"bcpio", {"application", "x-bcpio"}},
    {"cdf", {"application", "x-netcdf"}},
    {"nc", {"application", "x-netcdf"}},
    {"cip", {"application", "wordperfect5.1"}},
    {"wp", {"application", "wordperfect5.1"}},
    {"wp5", {"application", "wordperfect5.1"}},
    {"wp6", {"application", "wordperfect5.1"}},
    {"cpio", {"application", "x-cpio"}},
    {"cpt", {"application", "mac-compactpro"}},
    {"csh", {"application", "x-csh"}},
    {"dcr", {"application", "x-director"}},
    {"dir", {"application", "x-director"}},
    {"dxr", {"application", "x-director"}},
    {"fgd", {"application", "x-director"}},
    {"doc", {"application", "msword"}},
    {"dvi", {"application", "x-dvi"}},
    {"ez", {"application", "andrew-inset"}},
    {"gram", {"application", "srgs"}},
    {"grxml", {"application", "srgs+xml"}},
    {"gtar", {"application", "x-gtar"}},
    {"gz", {"application", "x-gzip"}},
    {"hdf", {"application", "x-hdf"}},
    {"hqx", {"application", "mac-binhex40"}},
    {"iv", {"application", "x-inventor"}},
    {"js", {"application", "x-javascript"}},
    {"json", {"application", "json"}},
    {"latex", {"application", "x-latex"}},
    {"man", {"application", "x-troff-man"}},
    {"mathml", {"application", "mathml+xml"}},
    {"me", {"application", "x-troff-me"}},
    {"mif", {"application", "x-mif"}},
    {"ms", {"application", "x-troff-ms"}},
    {"oda", {"application", "oda"}},
    {"ogg", {"application", "ogg"}},
    {"pac", {"application", "x-ns-proxy-autoconfig"}},
    {"pdf", {"application", "pdf"}},
    {"pgn", {"application", "x-chess-pgn"}},
    {"phps", {"application", "x-httpd-php3-source"}},
    {"phtml", {"application", "x-httpd-php3"}},
    {"ppt", {"application", "vnd.ms-powerpoint"}},
    {"rdf", {"application", "rdf+xml"}},
    {"roff", {"application", "x-troff"}},
    {"t", {"application", "x-troff"}},
    {"tr", {"application", "x-troff"}},
    {"sea", {"application", "macbinary"}},
    {"sh", {"application", "x-sh"}},
    {"shar", {"application", "x-shar"}},
    {"sit", {"application", "x-stuffit"}},
    {"skd", {"application", "x-koan"}},
    {"skm", {"application", "x-koan"}},
    {"skp", {"application", "x-koan"}},
    {"skt", {"application", "x-koan"}},
    {"smi", {"application", "smil"}},
    {"smil", {"application", "smil"}},
    {"spl", {"application", "futuresplash"}},
    {"spr", {"application", "x-sprite"}},
    {"sprite", {"application", "x-sprite"}},
    {"src", {"application", "x-wais-source"}},
    {"wsrc", {"application", "x-wais-source"}},
    {"sv4cpio", {"application", "x-sv4cpio"}},
    {"sv4crc", {"application", "x-sv4crc"}},
    {"swf", {"application", "x-shockwave-flash"}},
    {"tar", {"application", "x-tar"}},
    {"tcl", {"application", "x-tcl"}},
    {"tex", {"application", "x-tex"}},
    {"texi", {"application", "x-texinfo"}},
    {"texinfo", {"application", "x-texinfo"}},
    {"tsp", {"application", "dsptype"}},
    {"ustar", {"application", "x-ustar"}},
    {"vcd", {"application", "x-cdlink"}},
    {"vmd", {"application", "vocaltec-media-desc"}},
    {"vmf", {"application", "vocaltec-media-file"}},
    {"wg", {"application", "x-worldgroup"}},
    {"wmd", {"application", "x-ms-wmd"}},
    {"wmp", {"application", "webmap"}},
    {"wmz", {"application", "x-ms-wmz"}},
    {"xls", {"application", "x-excel"}},
    {"xml", {"application", "xml"}},
    {"xul", {"application", "vnd.mozilla.xul+xml"}},
    {"z", {"application", "x-compress"}},
    {"zip", {"application", "zip"}},
    {"mime", {"message", "rfc822"}},
    {"iges", {"model", "iges"}},
    {"igs", {"model", "iges"}},
    {"mesh", {"model", "mesh"}},
    {"msh", {"model", "mesh"}},
    {"silo", {"model", "mesh"}},
    {"vrml", {"model", "vrml"}},
    {"wrl", {"model", "vrml"}},
    {"eot", {"application", "vnd.ms-fontobject"}},
    {"otf", {"font", "otf"}},
    {"ttf", {"font", "ttf"}},
    {"woff", {"application", "x-font-woff"}},
};

using MimeMap = std::unordered_map<std::string_view, Mime, StringCaseHash, StringCaseEqualTo>;

const MimeMap& MimeTypes() {
  static const MimeMap kMimeTypes = [] {
    MimeMap map;
    map.reserve(std::size(kMimeRows));
    for (const MimeRow& row : kMimeRows) map.emplace(row.extension, row.mime);
    return map;
  }();
  return kMimeTypes;
}

bool BeginsWithoutCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && StringCaseEqualTo()(text.substr(0, prefix.size()), prefix);
}

}  // namespace

const Mime& Mime::Find(std::string_view fileName) {
  std::string_view extension;
  for (size_t i = fileName.size(); i > 0; --i) {
    const char c = fileName[i - 1];
    if (c == '.') {
      extension = fileName.substr(i);
      break;
    }
    if (c == '/' || c == ':' || c == '\\') break;
  }
  const MimeMap& map = MimeTypes();
  const auto it = map.find(extension);
  return it != map.end() ? it->second : map.find(std::string_view())->second;
}

bool Mime::ContainsText(std::string_view mediaType) {
  if (BeginsWithoutCase(mediaType, "text/")) return true;
  if (!BeginsWithoutCase(mediaType, "application/")) return false;
  mediaType = mediaType.substr(0, mediaType.find(';'));
  if (mediaType.empty()) return false;
  const std::string_view subtype = mediaType.substr(mediaType.find('/') + 1);
  const StringCaseEqualTo equal;
  return equal(subtype, "xml") || equal(subtype, "json") || equal(subtype, "x-latex") ||
         equal(subtype, "x-www-form-urlencoded");
}

}  // namespace core
