// The fake CMS: one mutex over the State, a route table on the project's multiplexer, and a front
// handler that logs each request and applies faults before the routes see it.
#include "internal/cms/fakecms.h"

#include <algorithm>
#include <charconv>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>

#include "internal/base/text.h"
#include "internal/cms/cms.h"
#include "internal/http/client.h"
#include "internal/json/json.h"
#include "internal/netguard/ip.h"

namespace tp::cms::fake {

namespace {

// 64 MiB, or 67,108,864 bytes. A larger body is answered with 413 in serve() before it is logged
// or meets a fault.
constexpr size_t kMaxBody = 64 << 20;

using Obj = boost::json::object;

// The whole text must be one decimal number: "42" gives 42, while "", "12x" and a value beyond 64
// bits give -1. Callers look the result up without a separate check and rely on -1 matching no
// generated id.
int64_t parseID(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : -1;
}

// Sets the type before WriteHeader, after which headers would come too late. If the value cannot
// be marshalled, the body is "null" and the status stays as given.
template <class T>
void writeJSON(http::ResponseWriter& w, int status, const T& v) {
  auto text = json::Marshal(v);
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(text.ok() ? *text : std::string("null"));
}

// Builds the CMS's error shape, for example {"error":"not found","code":"common.notFound"}. The
// key "params" appears just when there are any.
void writeErr(http::ResponseWriter& w, int status, std::string_view code, std::string_view msg, Obj params = {}) {
  Obj o{{"error", msg}, {"code", code}};
  if (!params.empty()) o["params"] = std::move(params);
  writeJSON(w, status, o);
}

// Starts from the typed fields and lays the extra ones over them, so on a shared key the extra
// value wins.
Obj pageJSON(const PageEntry& e) {
  boost::json::value v = json::ToValue(e.page);
  Obj o = v.is_object() ? v.as_object() : Obj{};
  for (auto& [k, x] : e.extra) o[k] = x;
  return o;
}

// Multipart form parts: name → (filename, bytes).
struct Part {
  std::string name, filename, data;
  // Set when the part has a filename parameter, even an empty one. This separates an uploaded file
  // from a plain text field of the same name.
  bool isFile = false;
};

// Reads a quoted parameter from a part's header lines. A hit counts at the start or after a space
// or semicolon, so a search for name skips the same letters at the end of filename. A missing
// parameter and an empty value both give "".
std::string unquoteParam(std::string_view header, std::string_view key) {
  std::string needle = std::string(key) + "=\"";
  size_t at = 0;
  while ((at = header.find(needle, at)) != std::string_view::npos) {
    if (at == 0 || header[at - 1] == ' ' || header[at - 1] == ';') break;
    at += needle.size();
  }
  if (at == std::string_view::npos) return "";
  std::string out;
  for (size_t i = at + needle.size(); i < header.size(); ++i) {
    char c = header[i];
    // A backslash takes the next character literally, so an escaped quote does not end the value.
    if (c == '\\' && i + 1 < header.size()) {
      out += header[++i];
    } else if (c == '"') {
      break;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits a form body into its parts and gives nullopt for anything malformed, so no partial list
// gets out. The boundary is all the text after "boundary=", so it has to be the last parameter and
// unquoted.
std::optional<std::vector<Part>> parseMultipart(std::string_view contentType, std::string_view body) {
  size_t b = contentType.find("boundary=");
  if (b == std::string_view::npos) return std::nullopt;
  std::string boundary = "--" + std::string(contentType.substr(b + 9));
  std::vector<Part> parts;
  size_t pos = body.find(boundary);
  if (pos == std::string_view::npos) return std::nullopt;
  for (;;) {
    // At the top of each round pos stands on a boundary. Two dashes after it mark the end of the
    // form; a line break means that another part follows.
    pos += boundary.size();
    if (body.substr(pos, 2) == "--") return parts;
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) return std::nullopt;
    std::string_view head = body.substr(pos, headEnd - pos);
    // The line break before a boundary belongs to the delimiter and not to the data, so it is part
    // of the search text. Without it each stored file would end in two bytes too many.
    size_t next = body.find("\r\n" + boundary, headEnd + 4);
    if (next == std::string_view::npos) return std::nullopt;
    Part p;
    p.name = unquoteParam(head, "name");
    p.isFile = head.find("filename=\"") != std::string_view::npos;
    p.filename = unquoteParam(head, "filename");
    p.data = std::string(body.substr(headEnd + 4, next - headEnd - 4));
    parts.push_back(std::move(p));
    // Skips that line break, so pos stands on the boundary again for the next round.
    pos = next + 2;
  }
}

// Whether url is an http(s) address on 127.0.0.0/8, ::1 or localhost.
bool isLoopbackURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  // Cuts off path, query and fragment first, so a colon or bracket in them cannot be taken for
  // part of the host. If none is present, the whole rest stays.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string host;
  // An IPv6 address has colons of its own and is taken from between its brackets: "[::1]:8080"
  // gives "::1". In other addresses the first colon starts the port.
  if (rest.starts_with("[")) {
    host = std::string(rest.substr(1, rest.find(']') - 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  // Host names are not resolved: apart from the literal "localhost", just a numeric loopback
  // address passes.
  auto ip = netguard::IP::Parse(host);
  return host == "localhost" || (ip && ip->IsLoopback());
}

// Goes by the extension, ignoring case, so "A.JPG" is image/jpeg. The result becomes the file's
// stored type, which the type filter of the file list compares and media() sends as Content-Type.
std::string mimeOf(std::string_view name) {
  std::string n = LowerASCII(name);
  if (n.ends_with(".jpg") || n.ends_with(".jpeg")) return "image/jpeg";
  if (n.ends_with(".png")) return "image/png";
  if (n.ends_with(".gif")) return "image/gif";
  if (n.ends_with(".pdf")) return "application/pdf";
  if (n.ends_with(".txt")) return "text/plain";
  if (n.ends_with(".js")) return "text/javascript";
  return "application/octet-stream";
}

// An answer kept in memory, to be sent later.
// The body of PUT /_fake/translations.
struct LinkedVersions {
  std::string Kind;
  std::vector<Translation> Versions;
  static auto JSONFields() {
    return json::List{F("kind", &LinkedVersions::Kind), F("versions", &LinkedVersions::Versions)};
  }
};

// Collects an answer in memory so that holdAfter() can send it later. There is no stream behind
// it: StartStream gives nullptr, so handlers have to answer through WriteHeader and Write.
struct bufferedWriter : http::ResponseWriter {
  http::Header h;
  int status = 0;
  std::string body;
  http::Header& Headers() override { return h; }
  void WriteHeader(int s) override {
    // The first status stays and later ones are ignored, since an answer has one status. A Write
    // without a status before it implies 200.
    if (status == 0) status = s;
  }
  bool Write(std::string_view data) override {
    if (status == 0) status = 200;
    body += data;
    return true;
  }
  bool Flush() override { return true; }
  int Status() const override { return status; }
  std::shared_ptr<http::Stream> StartStream(int) override { return nullptr; }
};

}  // namespace

// Holds the fake's data and its server. The mutex is not recursive: handlers registered through
// route() run with it held and must not take it again, while those registered on the mux directly
// lock for themselves. Helpers that touch st without locking, such as nextID(), tick(), store()
// and batch(), need the caller to hold it.
struct FakeCMS::Impl {
  mutable std::mutex mu;
  State st;                   // guarded by mu
  std::vector<Request> log;   // guarded by mu
  std::vector<Fault> faults;  // guarded by mu
  std::string base;           // set once at start
  http::Mux mux;
  std::unique_ptr<http::Server> srv;
  std::future<Err> served;
  http::Client outbound;  // test deliveries

  // One counter serves pages, items, files, folders, webhooks, deliveries and revisions, so
  // generated ids do not repeat between kinds.
  int64_t nextID() { return st.nextID++; }
  // A logical clock that moves forward before it is read: at 100 it returns 101. Each call gives a
  // larger stamp than the one before, so two changes in quick succession still differ, which the
  // conflict check in batch() depends on.
  int64_t tick() { return ++st.now; }

  std::string fileURL(const FileInfo& f) const { return base + "/media/" + f.Path; }

  // ---- front ----

  void serve(http::ResponseWriter& w, http::Request& r) {
    // The whole body is read here for the log and then put back, because route() reads it a second
    // time for the handler.
    auto body = r.ReadBody(kMaxBody);
    if (!body.ok()) {
      writeErr(w, 413, "common.tooLarge", "request body too large");
      return;
    }
    r.SetBody(*body);
    // Control requests are neither logged, delayed, faulted nor checked for a token. A fault that
    // matches all paths therefore cannot block the request that clears it.
    if (r.Path.starts_with("/_fake/")) return mux.ServeHTTP(w, r);
    std::optional<Fault> fault;
    std::chrono::microseconds latency{0};
    {
      // The lock covers just the log entry and the choice of the fault. The waits below happen
      // without it, so a delayed request does not hold up others.
      std::lock_guard lk(mu);
      latency = st.latency;
      // Logged before any fault or token check, so dropped, delayed and refused requests appear
      // too. The body is cut to kMaxLoggedBody, while its full size is kept beside it.
      Request rec{r.Method,     r.Path,      r.Target, r.RawQuery, r.Headers, body->substr(0, kMaxLoggedBody),
                  body->size(), r.RemoteAddr};
      log.push_back(std::move(rec));
      // The first match in the order of adding wins. An empty method fits any method and an empty
      // prefix any path.
      for (auto it = faults.begin(); it != faults.end(); ++it) {
        if ((!it->Method.empty() && it->Method != r.Method) || !r.Path.starts_with(it->PathPrefix)) continue;
        // Copied before the erase below, which invalidates the iterator; the break then leaves the
        // loop at once. With Times at 1 the fault is used once and removed, with 0 it stays until
        // the faults are cleared.
        fault = *it;
        if (it->Times > 0 && --it->Times == 0) faults.erase(it);
        break;
      }
    }
    if (latency.count() > 0 && r.Ctx.WaitFor(latency)) return;  // the client went away
    if (fault && fault->AfterApply) return holdAfter(*fault, w, r);
    // A fault that has a delay but no status makes applyFault() return false, and the request is
    // then handled normally, just later.
    if (fault && applyFault(*fault, w, r)) return;
    serveChecked(w, r);
  }

  // Handles the request into a buffer, holds the answer back for the fault's delay (or until the
  // client goes away), then sends it.
  void holdAfter(const Fault& f, http::ResponseWriter& w, http::Request& r) {
    bufferedWriter buf;
    // Changes made here stay even if the client leaves during the delay. A batch can thus be
    // applied while its answer is lost, and sending it again with the same key returns the stored
    // answer.
    serveChecked(buf, r);
    if (f.Delay.count() > 0 && r.Ctx.WaitFor(f.Delay)) return;  // the client went away
    // Added rather than set, so that a header name occurring several times keeps all its values.
    for (const auto& [k, v] : buf.h.Fields()) w.Headers().Add(k, v);
    w.WriteHeader(buf.status == 0 ? 200 : buf.status);
    w.Write(buf.body);
  }

  // The token check, then the routes.
  void serveChecked(http::ResponseWriter& w, http::Request& r) {
    // Just the API needs the token; the health probe and the media paths are served without one.
    if (r.Path.starts_with("/api/v1/")) {
      std::string want;
      bool readOnly;
      {
        // The token is copied and the lock released before the routes run, because the handlers
        // take the same mutex and would deadlock otherwise.
        std::lock_guard lk(mu);
        want = "Bearer " + st.token;
        readOnly = st.readOnlyToken;
      }
      // The whole header value must be equal, the "Bearer " prefix included, so a missing header
      // is refused like a wrong token.
      if (r.Headers.Get("Authorization") != want) {
        writeErr(w, 401, "auth.invalidToken", "invalid or missing token");
        return;
      }
      if (readOnly && r.Method != "GET" && r.Method != "HEAD") {
        writeErr(w, 403, "auth.tokenReadOnly", "the token is read-only");
        return;
      }
    }
    mux.ServeHTTP(w, r);
  }

  // True when the fault answered the request.
  bool applyFault(const Fault& f, http::ResponseWriter& w, http::Request& r) {
    if (f.Delay.count() > 0 && r.Ctx.WaitFor(f.Delay)) return true;  // the client went away
    if (f.StallBody.count() > 0 || f.Drop) {
      w.Headers().Set("Content-Type", "application/json");
      // Promises 1000 bytes but sends 7, so the client can tell that the answer is incomplete when
      // it stops.
      w.Headers().Set("Content-Length", "1000");
      w.WriteHeader(200);
      w.Write("[{\"id\":");
      // Pushes headers and first bytes out before the cut or the stall. The client has then passed
      // its wait for headers and is reading the body.
      w.Flush();
      if (f.Drop) throw std::runtime_error("fake CMS: connection cut");  // the server cuts a started answer
      r.Ctx.WaitFor(f.StallBody);
      // The promised length can no longer be met, so the answer ends by an exception, as in the
      // drop case, and not by a normal return.
      throw std::runtime_error("fake CMS: stalled answer ends");
    }
    if (f.Status == 0) return false;
    // Remembers whether the fault names its own content type in any spelling; if it does not, a
    // non-empty body is labelled JSON.
    bool typed = false;
    for (auto& [k, v] : f.Headers) {
      w.Headers().Add(k, v);
      typed = typed || LowerASCII(k) == "content-type";
    }
    if (!typed && !f.Body.empty()) w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(f.Status);
    w.Write(f.Body);
    return true;
  }

  // Registers a handler that gets the body as text and runs with mu held, so it sees and changes
  // the state in one piece. The body is read before locking. A handler that waits on the network
  // or a slow reader does not belong here, as it would block all other requests that need the
  // state.
  void route(std::string_view pattern,
             std::function<void(http::ResponseWriter&, http::Request&, const std::string&)> h) {
    mux.Handle(pattern, [this, h](http::ResponseWriter& w, http::Request& r) {
      std::string body = r.ReadBody(kMaxBody).value_or("");
      std::unique_lock lk(mu);
      h(w, r, body);
    });
  }

  // On failure the 400 has already been sent, so the caller has to return without writing anything
  // more.
  template <class T>
  bool decode(http::ResponseWriter& w, const std::string& body, T& out) {
    if (Err e = json::Decode(body, out); e) {
      writeErr(w, 400, "common.invalidJSON", "invalid JSON: " + e.Text());
      return false;
    }
    return true;
  }

  void notFound(http::ResponseWriter& w) { writeErr(w, 404, "common.notFound", "not found"); }

  // ---- routes ----

  void routes() {
    // The fake's own control endpoints, for scripts and benchmarks that run it as a program.
    mux.Handle("GET /_fake/stats", [this](http::ResponseWriter& w, http::Request&) {
      std::lock_guard lk(mu);
      std::set<std::string> remotes;
      // Connections are counted as distinct remote addresses in the log, so the number starts
      // again from zero after a reset.
      for (auto& r : log) remotes.insert(r.Remote);
      writeJSON(w, 200, Obj{{"requests", log.size()}, {"connections", remotes.size()}});
    });
    mux.Handle("POST /_fake/reset", [this](http::ResponseWriter& w, http::Request&) {
      std::lock_guard lk(mu);
      // Clears the log alone; the CMS data and the pending faults stay as they are.
      log.clear();
      w.WriteHeader(204);
    });
    // The schema as a whole: tests change it (a field added or removed) and put it back with a
    // new version.
    route("PUT /_fake/schema", [this](auto& w, auto&, auto& body) {
      // Decoded into a separate object, so a body that does not decode leaves the present schema
      // untouched.
      Schema next;
      if (!decode(w, body, next)) return;
      st.schema = std::move(next);
      w.WriteHeader(204);
    });
    // The language versions the CMS reports for a page or an item ({kind} "page" or "item"): the
    // body is the list as the translations routes answer it.
    route("PUT /_fake/translations/{kind}/{id}", [this](auto& w, auto& r, auto& body) {
      std::vector<Translation> list;
      if (!decode(w, body, list)) return;
      st.translations[{std::string(r.PathValue("kind")), parseID(r.PathValue("id"))}] = std::move(list);
      w.WriteHeader(204);
    });
    // A fault for the next matching requests: {"method", "path" (prefix), "times", "status",
    // "body", "headers" (a list of [name, value] pairs, a name may repeat), "delay_ms",
    // "after_apply"}; with "after_apply" the request is handled and its answer held back for
    // "delay_ms" (no status needed); DELETE clears them all.
    route("POST /_fake/faults", [this](auto& w, auto&, auto& body) {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(body, ec);
      if (ec || !v.is_object()) return writeErr(w, 400, "common.invalidJSON", "invalid JSON");
      const Obj& o = v.as_object();
      // Both readers are lenient: a missing key or a value of the wrong type gives "" or 0. A
      // "times" sent as a string therefore counts as 0, which means no limit.
      auto text = [&](std::string_view k) {
        auto* x = o.if_contains(k);
        return x && x->is_string() ? std::string(x->as_string()) : std::string();
      };
      auto number = [&](std::string_view k) {
        auto* x = o.if_contains(k);
        return x && x->is_int64() ? int(x->as_int64()) : 0;
      };
      Fault f;
      f.Method = text("method");
      f.PathPrefix = text("path");
      f.Times = number("times");
      f.Status = number("status");
      f.Body = text("body");
      f.Delay = std::chrono::milliseconds(number("delay_ms"));
      if (auto* hs = o.if_contains("headers"); hs && hs->is_array()) {
        for (const auto& p : hs->as_array()) {
          const auto* pair = p.if_array();
          if (!pair || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string()) {
            // Returns before the fault is stored, so a request with one bad pair adds nothing.
            return writeErr(w, 400, "common.invalidParam", "headers must be [name, value] pairs");
          }
          f.Headers.emplace_back((*pair)[0].as_string(), (*pair)[1].as_string());
        }
      }
      auto* after = o.if_contains("after_apply");
      f.AfterApply = after && after->is_bool() && after->as_bool();
      // A delay of 500 with no status is valid and just slows the request down, and so is any
      // fault with after_apply. With neither of them a status from 100 to 599 is required.
      bool statusless = f.AfterApply || (f.Delay.count() > 0 && f.Status == 0);
      if (!statusless && (f.Status < 100 || f.Status > 599)) {
        return writeErr(w, 400, "common.invalidParam", "status must be an HTTP status");
      }
      faults.push_back(std::move(f));
      w.WriteHeader(204);
    });
    // The language versions of one object: every version in the list gets the whole list as its
    // answer, with "current" on its own entry. {"kind": "page" | "item", "versions": [...]}.
    route("PUT /_fake/translations", [this](auto& w, auto&, auto& body) {
      LinkedVersions in;
      if (!decode(w, body, in)) return;
      if (in.Kind != "page" && in.Kind != "item")
        return writeErr(w, 400, "common.invalidParam", "kind must be page or item");
      for (const Translation& self : in.Versions) {
        // Each version gets its own copy of the list. For versions 3 and 5, the copy stored under
        // 3 marks 3 as current and the copy under 5 marks 5.
        std::vector<Translation> list = in.Versions;
        for (Translation& t : list) t.Current = t.ID == self.ID;
        st.translations[{in.Kind, self.ID}] = std::move(list);
      }
      w.WriteHeader(204);
    });
    route("DELETE /_fake/faults", [this](auto& w, auto&, auto&) {
      faults.clear();
      w.WriteHeader(204);
    });
    mux.Handle("GET /healthz", [this](http::ResponseWriter& w, http::Request&) {
      std::lock_guard lk(mu);
      // With buildHeader off, just the JSON body can identify the CMS. An empty build is sent as
      // "fake", so the header never goes out blank.
      if (st.buildHeader) w.Headers().Set("X-TC-Build", st.health.Build.empty() ? "fake" : st.health.Build);
      writeJSON(w, 200, st.health);
    });

    route("GET /api/v1/schema", [this](auto& w, auto& r, auto&) {
      std::string etag = "\"" + st.schema.Version + "\"";
      w.Headers().Set("ETag", etag);
      // The tag is the schema version in quotes. An empty version is left out of the comparison,
      // since two different schemas without a version would share the tag and a client would keep
      // the old one.
      if (!st.schema.Version.empty() && r.Headers.Get("If-None-Match") == etag) {
        w.WriteHeader(304);
        return;
      }
      writeJSON(w, 200, st.schema);
    });
    route("GET /api/v1/collections", [this](auto& w, auto&, auto&) { writeJSON(w, 200, st.schema.Collections); });
    route("GET /api/v1/blocks/types", [this](auto& w, auto&, auto&) { writeJSON(w, 200, st.schema.BlockTypes); });
    route("GET /api/v1/tavrinforms/forms", [this](auto& w, auto&, auto&) {
      if (!st.formsAddon) return notFound(w);
      writeJSON(w, 200, st.forms);
    });

    // Pages.
    route("GET /api/v1/pages", [this](auto& w, auto&, auto&) {
      boost::json::array out;
      for (auto& [id, e] : st.pages) out.push_back(pageJSON(e));
      writeJSON(w, 200, out);
    });
    route("GET /api/v1/pages/{id}", [this](auto& w, auto& r, auto&) {
      auto it = st.pages.find(parseID(r.PathValue("id")));
      if (it == st.pages.end()) return notFound(w);
      writeJSON(w, 200, pageJSON(it->second));
    });
    route("GET /api/v1/pages/{id}/translations", [this](auto& w, auto& r, auto&) {
      int64_t id = parseID(r.PathValue("id"));
      if (!st.pages.count(id)) return notFound(w);
      // The lookup yields an empty list when no versions are recorded, so an existing page answers
      // [] and just an unknown page gives 404.
      writeJSON(w, 200, st.translations[{"page", id}]);
    });
    route("POST /api/v1/pages/{id}/preview", [this](auto& w, auto& r, auto& body) {
      auto it = st.pages.find(parseID(r.PathValue("id")));
      if (it == st.pages.end()) return notFound(w);
      PreviewInput in;
      if (!decode(w, body, in)) return;
      // The preview works on the sent draft and stores nothing. A title missing from the input
      // falls back to the page's stored one.
      std::string title = in.Title.value_or(it->second.page.Title);
      size_t blocks = in.Blocks ? in.Blocks->size() : 0;
      w.Headers().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(st.previewStatus.value_or(200));
      // The first source that has content wins: HTML from the request, then the page set by the
      // test, then a generated one that carries the page id and the number of blocks. The status
      // set above applies to all three.
      if (in.HTML && !in.HTML->empty()) return (void)w.Write(*in.HTML);
      if (!st.previewPage.empty()) return (void)w.Write(st.previewPage);
      w.Write("<!doctype html><html><head><title>" + http::HTMLEscape(title) + "</title></head><body data-page=\"" +
              std::to_string(it->first) + "\" data-blocks=\"" + std::to_string(blocks) + "\"></body></html>");
    });

    // Collection items.
    route("GET /api/v1/collections/{c}/items", [this](auto& w, auto& r, auto&) {
      int64_t c = parseID(r.PathValue("c"));
      // A collection counts as known if the schema lists it or if items are held for it. A listed
      // collection without items answers [] and not 404.
      if (!std::any_of(st.schema.Collections.begin(), st.schema.Collections.end(),
                       [&](const Collection& x) { return x.ID == c; }) &&
          !st.items.count(c))
        return notFound(w);
      std::vector<Item> out;
      for (auto& [id, it] : st.items[c]) out.push_back(it);
      writeJSON(w, 200, out);
    });
    route("GET /api/v1/collections/{c}/items/{id}", [this](auto& w, auto& r, auto&) {
      auto& coll = st.items[parseID(r.PathValue("c"))];
      auto it = coll.find(parseID(r.PathValue("id")));
      if (it == coll.end()) return notFound(w);
      writeJSON(w, 200, it->second);
    });
    route("GET /api/v1/collections/{c}/items/{id}/translations", [this](auto& w, auto& r, auto&) {
      auto& coll = st.items[parseID(r.PathValue("c"))];
      int64_t id = parseID(r.PathValue("id"));
      if (!coll.count(id)) return notFound(w);
      writeJSON(w, 200, st.translations[{"item", id}]);
    });

    // Global blocks.
    route("GET /api/v1/global-blocks", [this](auto& w, auto&, auto&) {
      std::vector<GlobalBlock> out;
      for (auto& [id, g] : st.globals) out.push_back(g);
      writeJSON(w, 200, out);
    });
    route("GET /api/v1/global-blocks/{id}", [this](auto& w, auto& r, auto&) {
      auto it = st.globals.find(parseID(r.PathValue("id")));
      if (it == st.globals.end()) return notFound(w);
      writeJSON(w, 200, it->second);
    });
    route("GET /api/v1/global-blocks/{id}/usage", [this](auto& w, auto& r, auto&) {
      int64_t id = parseID(r.PathValue("id"));
      if (!st.globals.count(id)) return notFound(w);
      writeJSON(w, 200, st.globalUsage[id]);
    });

    route("GET /api/v1/revisions", [this](auto& w, auto& r, auto&) {
      auto it = st.revisions.find({r.Query("kind"), parseID(r.Query("id"))});
      std::vector<Revision> out;
      // Revisions are appended as changes happen, so the reversed copy lists the newest first. An
      // object without revisions gives an empty list.
      if (it != st.revisions.end()) out.assign(it->second.rbegin(), it->second.rend());
      writeJSON(w, 200, out);
    });

    webhookRoutes();
    batchRoutes();
    fileRoutes();
  }

  // ---- webhooks ----

  void webhookRoutes() {
    route("GET /api/v1/webhooks", [this](auto& w, auto&, auto&) {
      std::vector<Webhook> out;
      // apply() keeps the secret beside the hook and not in it, so the list tells through
      // SecretSet that there is one without showing it.
      for (auto& [id, e] : st.webhooks) out.push_back(e.hook);
      writeJSON(w, 200, out);
    });
    route("POST /api/v1/webhooks", [this](auto& w, auto&, auto& body) {
      WebhookInput in;
      if (!decode(w, body, in)) return;
      if (!in.URL || in.URL->empty()) return writeErr(w, 422, "webhook.urlRequired", "url is required");
      WebhookEntry e;
      e.hook.ID = "wh_" + std::to_string(nextID());
      // Set before apply(), so a new webhook is enabled unless the input says otherwise.
      e.hook.Enabled = true;
      apply(e, in);
      if (e.secret.empty()) e.secret = "whsec_" + RandomHex(16);
      e.hook.SecretSet = true;
      Webhook answer = e.hook;
      // Put into the answer copy alone: the creator sees the secret, generated or not, while the
      // stored hook stays without it.
      answer.Secret = e.secret;
      st.webhooks[e.hook.ID] = e;
      writeJSON(w, 201, answer);
    });
    route("PUT /api/v1/webhooks/{id}", [this](auto& w, auto& r, auto& body) {
      auto it = st.webhooks.find(r.PathValue("id"));
      if (it == st.webhooks.end()) return writeErr(w, 404, "webhook.notFound", "webhook not found");
      WebhookInput in;
      if (!decode(w, body, in)) return;
      bool newSecret = apply(it->second, in);
      Webhook answer = it->second.hook;
      // The secret is sent back just when this request changed it; other updates answer without
      // it.
      if (newSecret) answer.Secret = it->second.secret;
      writeJSON(w, 200, answer);
    });
    route("DELETE /api/v1/webhooks/{id}", [this](auto& w, auto& r, auto&) {
      if (!st.webhooks.erase(r.PathValue("id"))) return writeErr(w, 404, "webhook.notFound", "webhook not found");
      w.WriteHeader(204);
    });
    mux.Handle("POST /api/v1/webhooks/{id}/test",
               [this](http::ResponseWriter& w, http::Request& r) { testDelivery(w, r.PathValue("id")); });
  }

  // Applies an input; true when the secret changed.
  bool apply(WebhookEntry& e, const WebhookInput& in) {
    // Fields absent from the input keep their value, so the same code serves creation and partial
    // updates.
    if (in.Name) e.hook.Name = *in.Name;
    if (in.URL) e.hook.URL = *in.URL;
    if (in.Events) e.hook.Events = *in.Events;
    if (in.Enabled) e.hook.Enabled = *in.Enabled;
    bool changed = false;
    // An empty secret counts as not given and does not erase the present one.
    if (in.Secret && !in.Secret->empty()) {
      e.secret = *in.Secret;
      changed = true;
    }
    // Comes after the given secret, so when a request has both, the generated one wins.
    if (in.RegenerateSecret) {
      e.secret = "whsec_" + RandomHex(16);
      changed = true;
    }
    e.hook.SecretSet = !e.secret.empty();
    return changed;
  }

  // Posts a signed "ping" to the webhook's address (outside the lock) and answers the delivery.
  void testDelivery(http::ResponseWriter& w, const std::string& id) {
    std::string url, secret, body;
    Delivery d;
    {
      // Everything the delivery needs is copied under the lock, which is then released. The POST
      // may take up to 5 seconds, and other requests go on meanwhile.
      std::lock_guard lk(mu);
      auto it = st.webhooks.find(id);
      if (it == st.webhooks.end()) return writeErr(w, 404, "webhook.notFound", "webhook not found");
      url = it->second.hook.URL;
      if (!st.deliveryOrigin.empty()) {
        size_t scheme = url.find("://");
        size_t path = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
        url = st.deliveryOrigin + (path == std::string::npos ? "" : url.substr(path));
      }
      secret = it->second.secret;
      WebhookEvent ev;
      ev.Event = "ping";
      ev.At = tick();
      ev.Webhook = id;
      ev.IdempotencyKey = "dlv_" + std::to_string(nextID());
      body = json::Marshal(ev).value_or("{}");
      d.ID = ev.IdempotencyKey;
      d.Event = "ping";
      d.At = ev.At;
      d.Attempts = 1;
    }
    http::ClientRequest req;
    req.Method = "POST";
    req.URL = url;
    req.Body = body;
    req.Timeout = std::chrono::seconds(5);
    req.Headers.Set("Content-Type", "application/json");
    req.Headers.Set("User-Agent", "TavrinCMS-Webhook");
    req.Headers.Set("X-TC-Event", "ping");
    // Signed over the same string that is sent as the body; marshalling a second time could yield
    // other bytes and break the receiver's check.
    req.Headers.Set("X-TC-Signature", Sign(body, secret));
    auto start = std::chrono::steady_clock::now();
    // Starts as the refusal and is replaced just for a loopback address. For any other target no
    // request goes out, and the delivery is recorded as failed with webhook.unreachable.
    Result<http::ClientResponse> res = tp::Error("the fake CMS delivers to loopback addresses only: " + url);
    if (isLoopbackURL(url)) res = outbound.Do(req);
    d.DurationMS =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (!res.ok()) {
      d.State = "failed";
      d.Error = res.error().Text();
      d.ErrorCode = "webhook.unreachable";
    } else {
      d.Status = res->Status;
      d.State = res->Status >= 200 && res->Status < 300 ? "delivered" : "failed";
      if (d.State == "failed") {
        d.Error = "the target answered " + std::to_string(res->Status);
        d.ErrorCode = "webhook.status";
      }
    }
    std::lock_guard lk(mu);
    // Looked up again because the webhook may have been deleted while the lock was released; the
    // earlier iterator must not be used here. The delivery is answered either way, with status 200
    // even if it failed, so callers have to read State.
    if (auto it = st.webhooks.find(id); it != st.webhooks.end()) {
      it->second.deliveries.push_back(d);
      it->second.hook.Last = d;
    }
    writeJSON(w, 200, d);
  }

  // ---- batch ----

  void batchRoutes() {
    route("POST /api/v1/batch", [this](auto& w, auto&, auto& body) { batch(w, body); });
    route("GET /api/v1/batch/{key}", [this](auto& w, auto& r, auto&) {
      auto it = st.batches.find(r.PathValue("key"));
      // Just applied batches are recorded, so a key whose batch was rejected is as unknown here as
      // one never sent.
      if (it == st.batches.end()) return writeErr(w, 404, "batch.unknownKey", "unknown idempotency key");
      Obj o{{"applied", true},
            {"idempotency_key", it->first},
            {"applied_at", it->second.response.AppliedAt},
            {"results", json::ToValue(it->second.response.Results)}};
      writeJSON(w, 200, o);
    });
  }

  // The current version stamp of an object, or none when it does not exist.
  std::optional<int64_t> stamp(const BatchOp& op) {
    // An operation without an id looks for 0 and normally finds nothing, which batch() reports as
    // not found.
    int64_t id = op.ID.value_or(0);
    if (op.Kind == "page") {
      auto it = st.pages.find(id);
      if (it != st.pages.end()) return it->second.page.UpdatedAt;
    } else if (op.Kind == "item") {
      auto& coll = st.items[parseID(op.Collection)];
      auto it = coll.find(id);
      if (it != coll.end()) return it->second.UpdatedAt;
    } else if (op.Kind == "global_block") {
      auto it = st.globals.find(id);
      if (it != st.globals.end()) return it->second.UpdatedAt;
    } else if (op.Kind == "file") {
      auto it = st.files.find(id);
      // A file has no update stamp, so its creation time serves instead; replacing the content
      // does not change it.
      if (it != st.files.end()) return it->second.info.CreatedAt;
    }
    return std::nullopt;
  }

  // Works in three steps: answer a repeated key from the record, check all operations, then apply
  // them. The route holds the lock throughout, so nothing can change between the check and the
  // change.
  void batch(http::ResponseWriter& w, const std::string& body) {
    BatchRequest req;
    if (!decode(w, body, req)) return;
    if (req.IdempotencyKey.empty()) return writeErr(w, 422, "batch.keyRequired", "idempotency_key is required");
    if (auto it = st.batches.find(req.IdempotencyKey); it != st.batches.end()) {
      // The raw text is compared. The same batch with other spacing or key order therefore counts
      // as a different one and gets 409, not the replay.
      if (it->second.body != body) {
        return writeErr(w, 409, "batch.keyReused", "the idempotency key was used for another batch");
      }
      w.Headers().Set("Idempotent-Replay", "true");
      return writeJSON(w, 200, it->second.response);
    }
    // Check everything before changing anything: the batch applies whole or not at all.
    boost::json::array conflicts;
    for (size_t i = 0; i < req.Ops.size(); ++i) {
      const BatchOp& op = req.Ops[i];
      Obj where{{"index", i}};
      if (!op.Ref.empty()) where["ref"] = op.Ref;
      if (op.Op != "create" && op.Op != "update" && op.Op != "delete")
        return writeErr(w, 422, "batch.invalidOp", "unknown operation " + op.Op, where);
      if (op.Kind != "page" && op.Kind != "item" && op.Kind != "global_block" && op.Kind != "file")
        return writeErr(w, 422, "batch.invalidKind", "unknown kind " + op.Kind, where);
      // An unreadable collection parses to -1, so this one test covers missing, malformed, zero
      // and negative ids.
      if (op.Kind == "item" && parseID(op.Collection) <= 0) {
        where["field"] = "collection";
        return writeErr(w, 422, "batch.collectionRequired", "collection is required", where);
      }
      if (op.Op == "create") {
        if (op.Kind == "file") return writeErr(w, 422, "batch.invalidOp", "files are not created by batch", where);
        if (op.Kind == "page") {
          for (const char* name : {"title", "slug"}) {
            auto* v = op.Data.if_contains(name);
            if (v == nullptr || !v->is_string() || v->get_string().empty()) {
              where["field"] = name;
              return writeErr(w, 422, "batch.validation", std::string(name) + " is required", where);
            }
          }
        }
        // A new object has no stamp to compare, so creation skips the existence and conflict
        // checks.
        continue;
      }
      auto cur = stamp(op);
      if (!cur) return writeErr(w, 422, "batch.notFound", "object not found", where);
      // A base of 0 means that the caller does not ask for the check. With a base of 100 and a
      // current stamp of 105 the operation conflicts, and 105 is reported. Conflicts are collected
      // rather than returned at once, so one answer names them all.
      if (op.BaseUpdatedAt != 0 && op.BaseUpdatedAt != *cur) {
        conflicts.push_back(Obj{{"index", i}, {"kind", op.Kind}, {"id", op.ID.value_or(0)}, {"updated_at", *cur}});
      }
    }
    if (!conflicts.empty()) {
      return writeErr(w, 409, "batch.conflict", "objects changed since they were loaded",
                      Obj{{"conflicts", conflicts}});
    }
    BatchResponse resp;
    resp.IdempotencyKey = req.IdempotencyKey;
    // One stamp for the whole batch: the pages, items and global blocks it writes share it, and it
    // is also the applied_at of the answer.
    int64_t at = tick();
    for (size_t i = 0; i < req.Ops.size(); ++i) resp.Results.push_back(applyOp(int(i), req.Ops[i], at, req.OnBehalfOf));
    resp.AppliedAt = at;
    // Recorded after everything is applied, so a rejected batch leaves its key free for a
    // corrected attempt.
    st.batches[req.IdempotencyKey] = AppliedBatch{body, resp};
    writeJSON(w, 200, resp);
  }

  // Applies one operation that batch() has already checked. It relies on that check, because the
  // lookups by operator[] would create an object that does not exist.
  BatchResult applyOp(int index, const BatchOp& op, int64_t at, const std::string& author) {
    BatchResult res{index, op.Op, op.Kind, op.ID.value_or(0), op.Ref, op.Collection, at, false};
    int64_t id = op.Op == "create" ? nextID() : op.ID.value_or(0);
    res.ID = id;
    // Deletion returns early: the result carries stamp 0 and no revision is recorded.
    if (op.Op == "delete") {
      res.UpdatedAt = 0;
      res.Deleted = true;
      if (op.Kind == "page") st.pages.erase(id);
      if (op.Kind == "item") st.items[parseID(op.Collection)].erase(id);
      if (op.Kind == "global_block") st.globals.erase(id);
      if (op.Kind == "file") st.files.erase(id);
      return res;
    }
    if (op.Kind == "page") {
      PageEntry& e = st.pages[id];
      // An update starts from the page's present JSON, extra fields included, so keys not sent
      // keep their values. A creation starts empty.
      Obj merged = op.Op == "create" ? Obj{} : pageJSON(e);
      for (auto& [k, v] : op.Data) merged[k] = v;
      Page p;
      json::FromValue(boost::json::value(merged), p);
      // Set after decoding, so an id or a stamp in the sent data cannot override them.
      p.ID = id;
      p.UpdatedAt = at;
      // Root and path are worked out at creation alone. Slug "api" below a parent at "/docs" gives
      // "/docs/api" and the parent's root; without a parent, or with an unknown one, the path is
      // "/api" and the page is its own root.
      if (op.Op == "create") {
        auto parent = p.ParentID ? st.pages.find(*p.ParentID) : st.pages.end();
        p.RootID = parent != st.pages.end() ? parent->second.page.RootID : id;
        p.Path = (parent != st.pages.end() ? parent->second.page.Path : std::string()) + "/" + p.Slug;
      }
      Obj extra;
      Obj typed = json::ToValue(p).as_object();
      // Keys that the typed page does not produce are kept as extra fields, so data unknown to
      // Page survives and comes back through pageJSON().
      for (auto& [k, v] : merged)
        if (!typed.contains(k)) extra[k] = v;
      e.page = std::move(p);
      e.extra = std::move(extra);
    } else if (op.Kind == "item") {
      int64_t c = parseID(op.Collection);
      Item& it = st.items[c][id];
      if (op.Op == "create") {
        it.ID = id;
        it.CollectionID = c;
        it.CreatedAt = at;
      }
      for (auto& [k, v] : op.Data) it.Data[k] = v;
      if (op.Published) it.Published = *op.Published;
      it.UpdatedAt = at;
    } else if (op.Kind == "global_block") {
      GlobalBlock& g = st.globals[id];
      g.ID = id;
      if (auto* v = op.Data.if_contains("name"); v && v->is_string()) g.Name = std::string(v->as_string());
      // Blocks are kept as JSON text and replaced as a whole; a missing key leaves them unchanged.
      if (auto* v = op.Data.if_contains("blocks")) g.Blocks = json::Raw{json::Marshal(*v).value_or("[]")};
      g.UpdatedAt = at;
    } else if (op.Kind == "file") {
      auto& f = st.files[id];
      if (auto* v = op.Data.if_contains("private"); v && v->is_bool()) f.info.Private = v->as_bool();
      // The change does not alter the file's stamp, which is its creation time, so no new one is
      // reported.
      res.UpdatedAt = 0;
    }
    // Revisions name this kind without the underscore. The revisions route looks up the kind as
    // given, so it has to be asked for "globalblock".
    std::string revKind = op.Kind == "global_block" ? "globalblock" : op.Kind;
    st.revisions[{revKind, id}].push_back(Revision{nextID(), author, at});
    return res;
  }

  // ---- media library ----

  std::vector<FileInfo> listFiles(const http::Request& r) {
    std::string q = LowerASCII(r.Query("q")), type = r.Query("type"), folder = r.Query("folder");
    std::vector<FileInfo> out;
    for (auto& [id, f] : st.files) {
      // Without "all" just one folder is listed: "root" selects files that have no folder,
      // anything else is read as an id. A missing folder parameter parses to -1 and not to the
      // root.
      if (!r.HasQuery("all")) {
        if (folder == "root" ? f.info.FolderID.has_value() : f.info.FolderID != std::optional<int64_t>(parseID(folder)))
          continue;
      }
      if (!q.empty() && LowerASCII(f.info.Name).find(q) == std::string::npos) continue;
      if (!type.empty() && !f.info.Mime.starts_with(type)) continue;
      out.push_back(f.info);
    }
    return out;
  }

  // Stores an uploaded file; nullptr after answering a refusal.
  FileEntry* store(http::ResponseWriter& w, const http::Request& r, const std::string& body, int64_t replace) {
    // A replace value of 0 means a new file. Otherwise the caller must have checked that the id
    // exists, since the lookups below would create an entry for it.
    auto parts = parseMultipart(r.Headers.Get("Content-Type"), body);
    if (!parts) {
      writeErr(w, 400, "file.invalidForm", "invalid multipart form");
      return nullptr;
    }
    const Part* file = nullptr;
    std::string priv, folder;
    for (auto& p : *parts) {
      // The pointer refers into parts, which has to outlive it. If several file parts are sent,
      // the last one counts, and a text field called "file" is not accepted.
      if (p.name == "file" && p.isFile) file = &p;
      if (p.name == "private") priv = p.data;
      if (p.name == "folder_id") folder = p.data;
    }
    if (!file) {
      writeErr(w, 422, "file.required", "file is required");
      return nullptr;
    }
    if (replace) {
      // New content keeps the file's type: the extension of its name may not change.
      auto ext = [](std::string_view name) {
        // Without a slash the search gives npos, and adding 1 wraps to 0, which keeps the whole
        // name. So "files/7/a.b.JPG" and "new.jpg" both yield ".jpg" and match.
        name = name.substr(name.rfind('/') + 1);
        size_t dot = name.rfind('.');
        return LowerASCII(std::string(dot == std::string_view::npos ? "" : name.substr(dot)));
      };
      if (ext(st.files[replace].info.Path) != ext(file->filename)) {
        writeErr(w, 422, "file.replaceTypeMismatch", "the new file must have the same extension");
        return nullptr;
      }
    }
    int64_t at = tick();
    FileEntry* e;
    if (replace) {
      e = &st.files[replace];
    } else {
      int64_t id = nextID();
      e = &st.files[id];
      e->info.ID = id;
      e->info.Private = priv == "1" || priv == "true";
      if (!folder.empty()) e->info.FolderID = parseID(folder);
      e->info.CreatedAt = at;
    }
    // Done for new and replaced files alike. Replacing file 7 with "b.jpg" moves it to
    // "files/7/b.jpg", so its old path is no longer served, while id, folder, private flag and
    // creation time stay.
    e->info.Name = file->filename;
    e->info.Path = "files/" + std::to_string(e->info.ID) + "/" + file->filename;
    e->info.Mime = mimeOf(file->filename);
    e->info.Size = int64_t(file->data.size());
    e->info.URL = fileURL(e->info);
    e->content = file->data;
    // Points into the stored files and is valid just while the caller holds the lock.
    return e;
  }

  void fileRoutes() {
    route("GET /api/v1/files", [this](auto& w, auto& r, auto&) { writeJSON(w, 200, listFiles(r)); });
    route("GET /api/v1/files/{id}", [this](auto& w, auto& r, auto&) {
      auto it = st.files.find(parseID(r.PathValue("id")));
      if (it == st.files.end()) return notFound(w);
      writeJSON(w, 200, it->second.info);
    });
    route("POST /api/v1/files", [this](auto& w, auto& r, auto& body) {
      // An upload answers with a list of one entry, while a replacement answers with the bare
      // object.
      if (FileEntry* e = store(w, r, body, 0)) writeJSON(w, 201, std::vector<FileInfo>{e->info});
    });
    route("POST /api/v1/files/{id}/replace", [this](auto& w, auto& r, auto& body) {
      int64_t id = parseID(r.PathValue("id"));
      if (!st.files.count(id)) return notFound(w);
      if (FileEntry* e = store(w, r, body, id)) writeJSON(w, 200, e->info);
    });
    route("PUT /api/v1/files/{id}", [this](auto& w, auto& r, auto& body) {
      auto it = st.files.find(parseID(r.PathValue("id")));
      if (it == st.files.end()) return notFound(w);
      Obj in;
      auto v = json::Parse(body);
      if (!v.ok() || !v->is_object()) return writeErr(w, 400, "common.invalidJSON", "invalid JSON");
      in = v->as_object();
      FileInfo& f = it->second.info;
      if (auto* x = in.if_contains("name"); x && x->is_string()) f.Name = std::string(x->as_string());
      if (auto* x = in.if_contains("alt"); x && x->is_string()) f.Alt = std::string(x->as_string());
      // The folder changes just when "move" is true; a folder_id sent without it is ignored. With
      // it, a null or missing folder_id moves the file to the top level.
      if (auto* x = in.if_contains("move"); x && x->is_bool() && x->as_bool()) {
        auto* fid = in.if_contains("folder_id");
        if (!fid || fid->is_null()) {
          f.FolderID.reset();
        } else if (fid->is_int64() && st.folders.count(fid->as_int64())) {
          f.FolderID = fid->as_int64();
        } else {
          return writeErr(w, 422, "folder.notFound", "folder not found");
        }
      }
      tick();
      writeJSON(w, 200, f);
    });
    route("DELETE /api/v1/files/{id}", [this](auto& w, auto& r, auto&) {
      int64_t id = parseID(r.PathValue("id"));
      if (!st.files.count(id)) return notFound(w);
      // Use is checked just on request: without if_unused=1 a file is deleted even while it is in
      // use.
      if (r.Query("if_unused") == "1" && st.fileUsage[id].Used) {
        return writeErr(w, 409, "file.inUse", "the file is in use", Obj{{"id", id}});
      }
      st.files.erase(id);
      w.WriteHeader(204);
    });
    route("POST /api/v1/files/{id}/signed-url", [this](auto& w, auto& r, auto& body) {
      auto it = st.files.find(parseID(r.PathValue("id")));
      if (it == st.files.end()) return notFound(w);
      struct In {
        int64_t TTL = 0;
        static auto JSONFields() { return json::List{F("ttl", &In::TTL)}; }
      } in;
      if (!decode(w, body, in)) return;
      // The second value is a point on the fake's logical clock, now plus the ttl, and not
      // wall-clock time.
      cms::SignedURL out{fileURL(it->second.info) + "?sig=" + RandomHex(8), st.now + in.TTL};
      writeJSON(w, 200, out);
    });
    route("POST /api/v1/files/usage", [this](auto& w, auto&, auto& body) {
      if (!st.usageEndpoint) return notFound(w);
      struct In {
        std::vector<int64_t> IDs;
        static auto JSONFields() { return json::List{F("ids", &In::IDs)}; }
      } in;
      if (!decode(w, body, in)) return;
      Obj usage;
      // An id without recorded usage gets a default entry, so each id asked for appears in the
      // answer.
      for (int64_t id : in.IDs) usage[std::to_string(id)] = json::ToValue(st.fileUsage[id]);
      writeJSON(w, 200, Obj{{"usage", usage}});
    });

    route("GET /api/v1/folders", [this](auto& w, auto&, auto&) {
      std::vector<Folder> out;
      for (auto& [id, f] : st.folders) out.push_back(f);
      writeJSON(w, 200, out);
    });
    route("POST /api/v1/folders", [this](auto& w, auto&, auto& body) {
      Folder in;
      if (!decode(w, body, in)) return;
      if (in.Name.empty()) return writeErr(w, 422, "folder.nameRequired", "name is required");
      if (in.ParentID && !st.folders.count(*in.ParentID))
        return writeErr(w, 422, "folder.notFound", "folder not found");
      // Overwrites any id in the body, so the caller cannot choose one.
      in.ID = nextID();
      st.folders[in.ID] = in;
      writeJSON(w, 201, in);
    });
    route("PUT /api/v1/folders/{id}", [this](auto& w, auto& r, auto& body) {
      auto it = st.folders.find(parseID(r.PathValue("id")));
      if (it == st.folders.end()) return notFound(w);
      auto v = json::Parse(body);
      if (!v.ok() || !v->is_object()) return writeErr(w, 400, "common.invalidJSON", "invalid JSON");
      Obj& in = v->as_object();
      if (auto* x = in.if_contains("name"); x && x->is_string()) it->second.Name = std::string(x->as_string());
      if (auto* x = in.if_contains("move"); x && x->is_bool() && x->as_bool()) {
        auto* p = in.if_contains("parent_id");
        if (!p || p->is_null()) {
          it->second.ParentID.reset();
        } else if (p->is_int64() && st.folders.count(p->as_int64()) && p->as_int64() != it->first) {
          it->second.ParentID = p->as_int64();
        } else {
          return writeErr(w, 422, "folder.notFound", "folder not found");
        }
      }
      w.WriteHeader(204);
    });
    route("DELETE /api/v1/folders/{id}", [this](auto& w, auto& r, auto&) {
      int64_t id = parseID(r.PathValue("id"));
      if (!st.folders.count(id)) return notFound(w);
      // Both subfolders and files keep a folder from being deleted. A folder at the top level has
      // no parent value and so never equals the id.
      for (auto& [fid, f] : st.folders)
        if (f.ParentID == std::optional<int64_t>(id)) return writeErr(w, 409, "folder.notEmpty", "folder not empty");
      for (auto& [fid, f] : st.files)
        if (f.info.FolderID == std::optional<int64_t>(id))
          return writeErr(w, 409, "folder.notEmpty", "folder not empty");
      st.folders.erase(id);
      w.WriteHeader(204);
    });

    // Media stream outside the lock (a slow reader must not hold up other requests).
    mux.Handle("GET /media/{path...}", [this](http::ResponseWriter& w, http::Request& r) { media(w, r); });
  }

  void media(http::ResponseWriter& w, const http::Request& r) {
    std::string path = r.PathValue("path");
    std::optional<FileEntry> found;
    {
      // The whole entry is copied under the lock. The answer is then written from the copy, so an
      // edit or deletion meanwhile does not affect it.
      std::lock_guard lk(mu);
      for (auto& [id, e] : st.files)
        if (e.info.Path == path) found = e;
    }
    if (!found) return notFound(w);
    const FileEntry* f = &*found;
    std::string etag = "\"" + std::to_string(f->info.ID) + "-" + std::to_string(f->content.size()) + "\"";
    w.Headers().Set("ETag", etag);
    w.Headers().Set("Accept-Ranges", "bytes");
    // Checked before the range, so a client that already has the file gets 304 even when it asks
    // for a part.
    if (r.Headers.Get("If-None-Match") == etag) {
      w.WriteHeader(304);
      return;
    }
    w.Headers().Set("Content-Type", f->info.Mime.empty() ? "application/octet-stream" : f->info.Mime);
    std::string range = r.Headers.Get("Range");
    size_t size = f->content.size();
    // Several ranges, or a unit other than bytes, fall through to the full answer with 200.
    if (range.starts_with("bytes=") && range.find(',') == std::string::npos) {
      std::string bytes = range.substr(6);
      size_t dash = bytes.find('-');
      // Missing ends become -1: "10-19" gives 10 and 19, "100-" gives 100 and -1, and "-5" gives
      // -1 and 5.
      int64_t a = dash == 0 ? -1 : parseID(bytes.substr(0, dash));
      int64_t b = dash + 1 >= bytes.size() ? -1 : parseID(bytes.substr(dash + 1));
      size_t from, to;
      if (dash == std::string::npos || (a < 0 && b < 0)) {
        from = size;  // malformed
        to = 0;
      } else if (a < 0) {  // the last b bytes
        // The last 5 of 100 bytes start at 95; asking for more than the file holds starts at 0.
        // Asking for the last 0 bytes puts the start at the size, which is refused below.
        from = size > size_t(b) ? size - size_t(b) : 0;
        to = size - 1;
      } else {
        from = size_t(a);
        // An open or too large end is clamped to the last byte.
        to = b < 0 || size_t(b) >= size ? size - 1 : size_t(b);
      }
      // The empty file is tested first, because size - 1 wraps round for it. A start past the end
      // and a reversed range such as "5-2" are refused here as well.
      if (size == 0 || from >= size || from > to) {
        w.Headers().Set("Content-Range", "bytes */" + std::to_string(size));
        w.WriteHeader(416);
        return;
      }
      w.Headers().Set("Content-Range",
                      "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(size));
      w.WriteHeader(206);
      // Both ends are inclusive, hence the added 1: from 10 to 19 is ten bytes.
      w.Write(std::string_view(f->content).substr(from, to - from + 1));
      return;
    }
    w.WriteHeader(200);
    w.Write(f->content);
  }
};

FakeCMS::FakeCMS(std::string addr) : impl_(std::make_shared<Impl>()) {
  impl_->routes();
  http::ServerConfig cfg;
  cfg.Addr = std::move(addr);
  // The server belongs to Impl and owns this handler. A shared pointer in it would form a cycle,
  // and Impl would never be freed.
  std::weak_ptr<Impl> weak = impl_;
  cfg.Handler = [weak](http::ResponseWriter& w, http::Request& r) {
    if (auto i = weak.lock()) i->serve(w, r);
  };
  cfg.IOThreads = 1;
  impl_->srv = std::make_unique<http::Server>(std::move(cfg));
  if (Err e = impl_->srv->Listen(); e) throw std::runtime_error("fake CMS: " + e.Text());
  // The port is known after Listen(), and the address must be in place before the serving thread
  // starts, because handlers read it without a lock.
  impl_->base = "http://127.0.0.1:" + std::to_string(impl_->srv->Port());
  // The thread uses a plain pointer to Impl. That holds because a future from std::async waits for
  // its task when destroyed, and served, declared after srv, is destroyed before it.
  impl_->served = std::async(std::launch::async, [i = impl_.get()] { return i->srv->Serve(); });
}

// Gives open requests up to 2 seconds to finish and then waits up to 10 seconds for the serving
// thread to return.
FakeCMS::~FakeCMS() {
  impl_->srv->Shutdown(std::chrono::seconds(2));
  if (impl_->served.valid()) impl_->served.wait_for(std::chrono::seconds(10));
}

int FakeCMS::Port() const { return impl_->srv->Port(); }
std::string FakeCMS::URL() const { return impl_->base; }

std::string FakeCMS::Token() const {
  std::lock_guard lk(impl_->mu);
  return impl_->st.token;
}

// The callback runs with the lock held, so it must not call other methods of the fake that lock,
// such as AddPage() or Token(); that would deadlock.
void FakeCMS::Edit(const std::function<void(State&)>& fn) {
  std::lock_guard lk(impl_->mu);
  fn(impl_->st);
}

// The reference is protected just during the callback, so values needed later have to be copied
// out.
void FakeCMS::View(const std::function<void(const State&)>& fn) const {
  std::lock_guard lk(impl_->mu);
  fn(impl_->st);
}

// Fills in what the caller left at zero; an entry with the same id is replaced. A page without a
// parent becomes its own root, while a child keeps the RootID it was given.
int64_t FakeCMS::AddPage(Page p, boost::json::object extra) {
  std::lock_guard lk(impl_->mu);
  if (p.ID == 0) p.ID = impl_->nextID();
  if (p.UpdatedAt == 0) p.UpdatedAt = impl_->tick();
  if (p.RootID == 0 && !p.ParentID) p.RootID = p.ID;
  // Read before the page is moved into the map, since p must not be relied on afterwards.
  int64_t id = p.ID;
  impl_->st.pages[id] = PageEntry{std::move(p), std::move(extra)};
  return id;
}

int64_t FakeCMS::AddItem(int64_t collection, Item it) {
  std::lock_guard lk(impl_->mu);
  if (it.ID == 0) it.ID = impl_->nextID();
  it.CollectionID = collection;
  if (it.UpdatedAt == 0) it.UpdatedAt = impl_->tick();
  // Comes after the update stamp is filled in, so a new item starts with both times equal.
  if (it.CreatedAt == 0) it.CreatedAt = it.UpdatedAt;
  int64_t id = it.ID;
  impl_->st.items[collection][id] = std::move(it);
  return id;
}

int64_t FakeCMS::AddGlobal(GlobalBlock g) {
  std::lock_guard lk(impl_->mu);
  if (g.ID == 0) g.ID = impl_->nextID();
  if (g.UpdatedAt == 0) g.UpdatedAt = impl_->tick();
  // The text goes into the answer as JSON, and an empty one would not be valid there.
  if (g.Blocks.text.empty()) g.Blocks.text = "[]";
  int64_t id = g.ID;
  impl_->st.globals[id] = std::move(g);
  return id;
}

int64_t FakeCMS::AddFile(FileInfo info, std::string content) {
  std::lock_guard lk(impl_->mu);
  if (info.ID == 0) info.ID = impl_->nextID();
  // Needs the id, which is therefore filled in first; the URL below needs the path in turn. Size
  // and URL are computed in any case, whatever the caller put there.
  if (info.Path.empty()) info.Path = "files/" + std::to_string(info.ID) + "/" + info.Name;
  if (info.Mime.empty()) info.Mime = mimeOf(info.Name);
  if (info.CreatedAt == 0) info.CreatedAt = impl_->tick();
  info.Size = int64_t(content.size());
  info.URL = impl_->fileURL(info);
  int64_t id = info.ID;
  impl_->st.files[id] = FileEntry{std::move(info), std::move(content)};
  return id;
}

int64_t FakeCMS::AddFolder(std::string name, int64_t parent) {
  std::lock_guard lk(impl_->mu);
  Folder f;
  f.ID = impl_->nextID();
  f.Name = std::move(name);
  // A parent of 0 means the top level and is stored as no parent at all, the form the folder
  // routes compare against.
  if (parent != 0) f.ParentID = parent;
  impl_->st.folders[f.ID] = f;
  return f.ID;
}

std::vector<Request> FakeCMS::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

// An empty method matches any. Entries keep their order of arrival, so back() is the latest match,
// and the copies stay valid when the log is cleared.
std::vector<Request> FakeCMS::RequestsTo(std::string_view method, std::string_view prefix) const {
  std::lock_guard lk(impl_->mu);
  std::vector<Request> out;
  for (auto& r : impl_->log)
    if ((method.empty() || r.Method == method) && r.Path.starts_with(prefix)) out.push_back(r);
  return out;
}

void FakeCMS::ClearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
}

void FakeCMS::AddFault(Fault f) {
  std::lock_guard lk(impl_->mu);
  // Added at the end, so faults that are already waiting and match the same request are used
  // first.
  impl_->faults.push_back(std::move(f));
}

void FakeCMS::ClearFaults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
}

// Lets the fake be served by another server, with the same log, faults and state as its own port.
// The handler does not keep the fake alive; once the fake is gone it returns without writing an
// answer.
http::Handler FakeCMS::Handler() {
  std::weak_ptr<Impl> weak = impl_;
  return [weak](http::ResponseWriter& w, http::Request& r) {
    if (auto i = weak.lock()) i->serve(w, r);
  };
}

}  // namespace tp::cms::fake
