// The route multiplexer: a segment trie built at registration, walked literal-first, then the
// one-segment wildcard, then the rest-of-path wildcard, so the most specific pattern wins whatever
// the registration order.
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "internal/http/http.h"
#include "internal/http/internal.h"

namespace tp::http {

namespace {

struct Route {
  std::string pattern;
  std::string method;  // "" matches every method
  Handler handler;
  Screen screen;  // none: nothing to judge before the body
  bool nonBlocking = false;
  std::vector<std::pair<size_t, std::string>> wilds;  // segment index, name
  std::string restName;                               // "" for a trailing-slash subtree
};

struct Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> lits;  // sorted by name
  std::unique_ptr<Node> wild;
  std::vector<const Route*> ends;   // patterns that end here
  std::vector<const Route*> rests;  // patterns whose rest-of-path wildcard starts here

  Node* Lit(std::string_view s) const {
    auto it = std::lower_bound(lits.begin(), lits.end(), s, [](auto& a, std::string_view b) { return a.first < b; });
    return it != lits.end() && it->first == s ? it->second.get() : nullptr;
  }
  Node* AddLit(std::string s) {
    if (Node* n = Lit(s)) return n;
    auto it = std::lower_bound(lits.begin(), lits.end(), s, [](auto& a, const std::string& b) { return a.first < b; });
    return lits.insert(it, {std::move(s), std::make_unique<Node>()})->second.get();
  }
};

bool ValidWildName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The route among rs that answers method, or nullptr; adds the methods of rs to allow otherwise.
const Route* PickMethod(const std::vector<const Route*>& rs, std::string_view method, std::vector<std::string>& allow) {
  const Route* get = nullptr;
  const Route* any = nullptr;
  for (const Route* r : rs) {
    if (r->method == method) return r;
    if (r->method == "GET") get = r;
    if (r->method.empty()) any = r;
  }
  if (method == "HEAD" && get) return get;
  if (any) return any;
  for (const Route* r : rs) {
    allow.push_back(r->method);
    if (r->method == "GET") allow.push_back("HEAD");
  }
  return nullptr;
}

struct Match {
  const Route* route = nullptr;
  size_t restAt = 0;
};

bool Walk(const Node* n, const std::vector<std::string>& segs, size_t i, std::string_view method, Match& m,
          std::vector<std::string>& allow) {
  if (i == segs.size()) {
    if (n->ends.empty()) return false;
    m.route = PickMethod(n->ends, method, allow);
    return m.route != nullptr;
  }
  if (const Node* lit = n->Lit(segs[i]); lit && Walk(lit, segs, i + 1, method, m, allow)) return true;
  if (n->wild && !segs[i].empty() && Walk(n->wild.get(), segs, i + 1, method, m, allow)) return true;
  if (!n->rests.empty()) {
    m.route = PickMethod(n->rests, method, allow);
    m.restAt = i;
    return m.route != nullptr;
  }
  return false;
}

bool IsPathChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void AppendEscaped(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// A redirect target made safe for the Location field: every byte outside the path characters
// (and "/", and "?" in the query) is percent-encoded, so a "\" can never read as the start of
// another host; well-formed escapes stay as they are.
std::string EscapeTarget(std::string_view t) {
  std::string out;
  bool query = false;
  for (size_t i = 0; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '?' && !query) {
      query = true;
      out.push_back('?');
    } else if (c == '%' && i + 2 < t.size() && IsHex(t[i + 1]) && IsHex(t[i + 2])) {
      out.append(t.substr(i, 3));
      i += 2;
    } else if (IsPathChar(c) || c == '/' || (query && c == '?')) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// What the router makes of a request path.
struct Resolved {
  std::optional<std::string> redirect;  // the clean target (GET and HEAD of an unclean path)
  Match m;                              // the route, when one matched
  std::vector<std::string> segs;        // decoded segments
  std::vector<std::string> allow;       // methods of the routes of other methods
};

}  // namespace

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

struct Mux::Impl {
  Node root;
  std::vector<std::unique_ptr<Route>> routes;

  void Add(std::string_view pattern, Handler h, bool nonBlocking, Screen screen = {});
  // Splits the request path into decoded segments and finds its route (none with a redirect to
  // the clean path, or with the methods of other routes in allow).
  void Resolve(const Request& r, Resolved& out) const;
};

Mux::Mux() : impl_(std::make_unique<Impl>()) {}
Mux::~Mux() = default;

void Mux::Handle(std::string_view pattern, Handler h) { impl_->Add(pattern, std::move(h), false); }

void Mux::HandleNonBlocking(std::string_view pattern, Handler h) { impl_->Add(pattern, std::move(h), true); }

void Mux::HandleScreened(std::string_view pattern, Handler h, Screen screen) {
  impl_->Add(pattern, std::move(h), false, std::move(screen));
}

std::vector<std::string> Mux::Patterns() const {
  std::vector<std::string> out;
  for (const auto& r : impl_->routes) out.push_back(r->pattern);
  return out;
}

void Mux::Impl::Add(std::string_view pattern, Handler h, bool nonBlocking, Screen screen) {
  auto bad = [&](std::string_view why) {
    throw std::invalid_argument("http: pattern \"" + std::string(pattern) + "\": " + std::string(why));
  };
  if (!h) bad("nil handler");
  auto r = std::make_unique<Route>();
  r->pattern = pattern;
  r->handler = std::move(h);
  r->nonBlocking = nonBlocking;
  r->screen = std::move(screen);
  std::string_view path = pattern;
  if (size_t sp = pattern.find(' '); sp != std::string_view::npos) {
    r->method = pattern.substr(0, sp);
    path = pattern.substr(sp + 1);
    while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
    for (unsigned char c : r->method)
      if (!internal::IsTokenChar(c)) bad("bad method");
    if (r->method.empty()) bad("bad method");
  }
  if (path.empty() || path.front() != '/') bad("path must begin with '/'");
  path.remove_prefix(1);

  Node* n = &root;
  bool rest = false;
  std::vector<std::string_view> names;
  for (size_t i = 0;; ++i) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (last && seg.empty()) {  // trailing slash (or "/"): the whole subtree
      rest = true;
      break;
    }
    if (seg.front() == '{') {
      if (seg.back() != '}') bad("bad wildcard segment");
      std::string_view name = seg.substr(1, seg.size() - 2);
      bool multi = name.size() > 3 && name.substr(name.size() - 3) == "...";
      if (multi) name.remove_suffix(3);
      if (!ValidWildName(name)) bad("bad wildcard name");
      if (std::find(names.begin(), names.end(), name) != names.end()) bad("duplicate wildcard name");
      names.push_back(name);
      if (multi) {
        if (!last) bad("{...} wildcard not at end");
        r->restName = name;
        rest = true;
        break;
      }
      r->wilds.emplace_back(i, std::string(name));
      if (!n->wild) n->wild = std::make_unique<Node>();
      n = n->wild.get();
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) bad("bad wildcard segment");
      std::string lit;
      if (!internal::PercentDecode(seg, lit, false)) bad("bad escape");
      n = n->AddLit(std::move(lit));
    }
    if (last) break;
    path = path.substr(slash + 1);
  }
  auto& list = rest ? n->rests : n->ends;
  for (const Route* o : list)
    if (o->method == r->method) bad("conflicts with pattern \"" + o->pattern + "\"");
  list.push_back(r.get());
  routes.push_back(std::move(r));
}

void Mux::Impl::Resolve(const Request& r, Resolved& out) const {
  // Split the path into decoded segments, cleaning "", "." and ".." as a path would be cleaned.
  // Only segments written as literal dots are dot segments: an escaped dot or slash ("%2e%2e",
  // "a%2F..%2Fb") is data of its segment and reaches the handler decoded, which must judge it
  // (the media pass-through refuses it, for example).
  // The escaped path of the target is matched (so "%2F" stays inside a segment) unless Path no
  // longer is its decoded form (a wrapper rewrote it, or a test set Path alone).
  std::string_view raw = internal::TargetPath(r.Target);
  std::string dec;
  bool decode = !raw.empty() && internal::PercentDecode(raw, dec, false) && (r.Path.empty() || dec == r.Path);
  if (!decode) raw = r.Path;
  bool changed = raw.empty() || raw.front() != '/';
  std::vector<std::string> segs, rawSegs;
  std::string_view p = raw;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  bool trailing = raw.empty() || raw.back() == '/';
  while (true) {
    size_t slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (seg == "." || seg == "..") {
      changed = true;
      if (seg == ".." && !segs.empty()) {
        segs.pop_back();
        rawSegs.pop_back();
      }
    } else if (seg.empty()) {
      if (!last) changed = true;
    } else {
      if (!decode || !internal::PercentDecode(seg, dec, false)) dec.assign(seg);
      segs.push_back(dec);
      rawSegs.emplace_back(seg);
    }
    if (last) break;
    p = p.substr(slash + 1);
  }
  if (trailing || segs.empty()) {
    segs.emplace_back();
    rawSegs.emplace_back();
  }
  if (changed && (r.Method == "GET" || r.Method == "HEAD")) {
    std::string clean;
    for (auto s : rawSegs) (clean += '/') += s;
    if (!r.RawQuery.empty()) clean += "?" + r.RawQuery;
    out.redirect = EscapeTarget(clean);
    return;
  }
  Walk(&root, segs, 0, r.Method, out.m, out.allow);
  out.segs = std::move(segs);
}

bool Mux::NonBlocking(const Request& r) const {
  if (r.Target == "*") return true;
  Resolved res;
  impl_->Resolve(r, res);
  return !res.m.route || res.m.route->nonBlocking;
}

bool Mux::ScreenRequest(ResponseWriter& w, Request& r) const {
  if (r.Target == "*") {
    ServeHTTP(w, r);
    return false;
  }
  Resolved res;
  impl_->Resolve(r, res);
  if (!res.m.route) {
    ServeHTTP(w, r);
    return false;
  }
  return !res.m.route->screen || res.m.route->screen(w, r);
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.Target == "*") {
    w.Headers().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  Resolved res;
  impl_->Resolve(r, res);
  if (res.redirect) {
    const std::string& clean = *res.redirect;
    w.Headers().Set("Location", clean);
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    if (r.Method == "GET") w.Write("<a href=\"" + HTMLEscape(clean) + "\">Moved Permanently</a>.\n\n");
    return;
  }
  const Match& m = res.m;
  auto& segs = res.segs;
  auto& allow = res.allow;
  if (!m.route) {
    if (allow.empty()) {
      Error(w, "404 page not found", 404);
      return;
    }
    std::sort(allow.begin(), allow.end());
    allow.erase(std::unique(allow.begin(), allow.end()), allow.end());
    std::string list;
    for (auto& a : allow) {
      if (!list.empty()) list += ", ";
      list += a;
    }
    w.Headers().Set("Allow", list);
    Error(w, "Method Not Allowed", 405);
    return;
  }
  for (auto& [idx, name] : m.route->wilds) r.SetPathValue(name, segs[idx]);
  if (!m.route->restName.empty()) {
    std::string v;
    for (size_t i = m.restAt; i < segs.size(); ++i) {
      if (i > m.restAt) v += '/';
      v += segs[i];
    }
    r.SetPathValue(m.route->restName, std::move(v));
  }
  m.route->handler(w, r);
}

}  // namespace tp::http
