#include "core/control/page_policy.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "lib/base/encoding.h"

namespace core {

namespace {

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The source expression of an inline element's text. A browser hashes the text after reading
// line breaks as LF (CR LF and a lone CR included), so the same is done here.
std::string inlineHashSource(std::string_view text) {
  std::string normal;
  normal.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      normal += text[i];
      continue;
    }
    normal += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(normal.data(), normal.size(), digest, &len, EVP_sha256(), nullptr);
  return "'sha256-" + base::base64Encode({digest, len}) + "'";
}

struct InlineSources {
  std::vector<std::string> scripts, styles;
};

// Walks the document's markup: comments are skipped, and the text of a <script> or <style>
// element (raw text up to its end tag) is taken whole, so markup-like text inside a script
// is never read as an element.
InlineSources inlineSources(std::string_view page) {
  std::string lower = lowerCopy(page);
  InlineSources out;
  auto add = [](std::vector<std::string>& to, std::string source) {
    if (std::find(to.begin(), to.end(), source) == to.end()) to.push_back(std::move(source));
  };
  size_t at = 0;
  while ((at = lower.find('<', at)) != std::string::npos) {
    if (lower.compare(at, 4, "<!--") == 0) {
      size_t end = lower.find("-->", at + 4);
      if (end == std::string::npos) break;
      at = end + 3;
      continue;
    }
    std::string tag;
    for (const char* name : {"script", "style"}) {
      size_t n = std::char_traits<char>::length(name);
      if (lower.compare(at + 1, n, name) != 0) continue;
      char next = at + 1 + n < lower.size() ? lower[at + 1 + n] : '\0';
      if (next == '>' || next == '/' || std::isspace(static_cast<unsigned char>(next))) tag = name;
    }
    if (tag.empty()) {
      ++at;
      continue;
    }
    size_t open = lower.find('>', at);
    if (open == std::string::npos) break;
    size_t close = lower.find("</" + tag, open + 1);
    if (close == std::string::npos) break;
    add(tag == "script" ? out.scripts : out.styles, inlineHashSource(page.substr(open + 1, close - open - 1)));
    at = close + 2 + tag.size();
  }
  return out;
}

std::string sourceList(const std::vector<std::string>& sources) {
  std::string out;
  for (const auto& s : sources) out += " " + s;
  return out.empty() ? " 'none'" : out;
}

}  // namespace

std::string pageSecurityPolicy(std::string_view page) {
  InlineSources inl = inlineSources(page);
  // style-src is only the fallback of engines that know neither style-src-elem nor
  // style-src-attr: there a hash would also refuse every style attribute, so it cannot be given.
  return "default-src 'self'; script-src" + sourceList(inl.scripts) + "; style-src 'unsafe-inline'; style-src-elem" +
         sourceList(inl.styles) +
         "; style-src-attr 'unsafe-inline'; img-src data: http: https:; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

}  // namespace core
