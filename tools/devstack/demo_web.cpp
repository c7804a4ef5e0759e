/*
 * Serves the demo's whole web from one handler. The server calls answer() for each request, which
 * looks at the host first, then at the path's prefix, and otherwise echoes what was asked for. It
 * only reads the options, which stay unchanged after construction, so it needs no lock.
 */
#include "tools/devstack/demo_web.h"

#include "lib/base/json.h"

namespace devstack {

namespace {

// The host of a Host header, without its port.
std::string hostOnly(const std::string& header) {
  // An IPv6 host has colons of its own, so it is cut after the bracket: "[::1]:80" gives "[::1]".
  // Without a closing bracket npos + 1 wraps to 0 and the result is empty.
  if (!header.empty() && header.front() == '[') return header.substr(0, header.find(']') + 1);
  return header.substr(0, header.find(':'));
}

// Each input character is handled once, so the ampersands written here are not escaped again.
std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The title is escaped here but the body goes in as it is, so callers must escape the values they
// put into it.
testsupport::HttpReply htmlPage(const std::string& title, const std::string& body) {
  testsupport::HttpReply rep;
  rep.contentType = "text/html; charset=utf-8";
  rep.body = "<!doctype html><meta charset=utf-8><title>" + htmlEscape(title) +
             "</title><body style=\"font-family:sans-serif;max-width:32em;margin:3em auto\"><h1>" + htmlEscape(title) +
             "</h1>" + body + "</body>\n";
  return rep;
}

}  // namespace

// The options are set before the server exists, as its handler reads them through `this`. Port 0
// lets the system choose a free port, which port() reports.
DemoWeb::DemoWeb(DemoWebOptions opts)
    : opts_(std::move(opts)),
      server_(std::make_unique<testsupport::HttpServer>([this](const testsupport::HttpRequest& r) { return answer(r); },
                                                        "127.0.0.1:0")) {}

testsupport::HttpReply DemoWeb::answer(const testsupport::HttpRequest& req) const {
  auto h = req.headers.find("host");
  std::string host = h == req.headers.end() ? std::string() : h->second;
  if (hostOnly(host) == opts_.ipInfoHost) {
    return testsupport::jsonReply(wire::dump(
        wire::Json{{"ip", opts_.exitIP}, {"org", "Dorvinet demo exit"}, {"note", "answered on this machine"}}));
  }
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  if (req.path.rfind("/download/", 0) == 0)
    return htmlPage("Dorvinet " + opts_.latest + " (demo)",
                    "<p>In a real deployment the installer of version " + htmlEscape(opts_.latest) +
                        " would download here. This demo runs on your machine only and has nothing "
                        "to download.</p>");
  if (req.path.rfind("/site/", 0) == 0)
    return htmlPage("Dorvinet (demo site)",
                    "<p>The product's web site would be here. Everything you see in this demo is served "
                    "by the devstack on your own machine.</p>");
  std::string shown = host.empty() ? req.target : "http://" + host + req.target;
  return testsupport::textReply(200, "Hello from the Dorvinet demo's web server.\nYou asked for " + shown +
                                         " and came in through " + opts_.wayIn + ".\n");
}

}  // namespace devstack
