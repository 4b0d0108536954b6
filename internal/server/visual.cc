// The visual-editor script of the preview documents: its version hash, integrity value and tag,
// the route that serves it, and its insertion into a rendered page.
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "admin/admin.h"
#include "internal/auth/encoding.h"
#include "internal/server/internal.h"
#include "internal/server/preview.h"

namespace tp::server {

namespace {

// Stands in for the script when the program was built without the front end: it announces an
// editor without blocks, so a preview frame still learns that its document is ready.
constexpr std::string_view kStandInScript =
    "(function(){if(window.__tcVisual)return;window.__tcVisual=true;var o='*';"
    "try{o=new URL(document.currentScript.src).origin}catch(e){}"
    "var m={type:'tc-ready',v:2,blocks:[],lists:[],fields:[]};"
    "try{parent.postMessage(m,o)}catch(e){parent.postMessage(m,'*')}})();\n";

visualScript makeVisual(std::string_view js) {
  visualScript v;
  v.js = js;
  unsigned char d256[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(js.data()), js.size(), d256);
  v.hash = auth::HexEncode(std::string_view(reinterpret_cast<const char*>(d256), 6));
  unsigned char d384[SHA384_DIGEST_LENGTH];
  SHA384(reinterpret_cast<const unsigned char*>(js.data()), js.size(), d384);
  v.integrity = "sha384-" +
                auth::Base64Encode(std::string_view(reinterpret_cast<const char*>(d384), sizeof d384), auth::B64::Std);
  v.tag = "<script src=\"/preview-editor.js?v=" + v.hash + "\" integrity=\"" + v.integrity +
          "\" crossorigin=\"anonymous\"></script>";
  return v;
}

}  // namespace

const visualScript& visualJS() {
  static const visualScript v = makeVisual(admin::VisualScript().value_or(kStandInScript));
  return v;
}

std::string withVisual(std::string_view page) {
  static constexpr std::string_view end = "</body>";
  const std::string& tag = visualJS().tag;
  size_t at = std::string_view::npos;
  // The last "</body>" whatever its letter case.
  for (size_t i = page.size() >= end.size() ? page.size() - end.size() + 1 : 0; i-- > 0;) {
    if (std::equal(end.begin(), end.end(), page.begin() + i,
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
      at = i;
      break;
    }
  }
  std::string out;
  out.reserve(page.size() + tag.size());
  if (at == std::string_view::npos) {
    out.append(page).append(tag);
  } else {
    out.append(page.substr(0, at)).append(tag).append(page.substr(at));
  }
  return out;
}

void Server::serveVisualJS(ResponseWriter& w, Request& r) {
  const visualScript& v = visualJS();
  http::Header& h = w.Headers();
  h.Set("Content-Type", "text/javascript; charset=utf-8");
  // The preview document has an opaque origin: it loads the script as a cross-origin request,
  // which the integrity check needs.
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("Cross-Origin-Resource-Policy", "cross-origin");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cache-Control", r.Query("v") == v.hash ? "public, max-age=31536000, immutable" : "no-cache");
  w.WriteHeader(200);
  w.WriteStatic(v.js);  // a function-local static: lives as long as the program
}

}  // namespace tp::server
