// The manuals: the list a caller may read and one manual rendered to HTML in a chosen language.
// Nothing is cached; every request renders the document anew.
#include "docs/docs.h"
#include "internal/markdown/markdown.h"
#include "internal/server/internal.h"

namespace tp::server {
namespace {

struct docEntry {
  std::string Name;
  std::string Title;
  std::vector<std::string> Langs;

  static auto JSONFields() {
    return json::List{json::F("name", &docEntry::Name), json::F("title", &docEntry::Title),
                      json::F("langs", &docEntry::Langs)};
  }
};

struct docReply {
  std::string Name;
  std::string Title;
  std::string Lang;
  std::string HTML;

  static auto JSONFields() {
    return json::List{json::F("name", &docReply::Name), json::F("title", &docReply::Title),
                      json::F("lang", &docReply::Lang), json::F("html", &docReply::HTML)};
  }
};

// The effective user (the viewed one while viewing as another) is an administrator.
bool readsAdminManuals(Request& r) {
  const principal* p = principalFrom(r);
  return p && p->User && p->User->Role == "admin";
}

}  // namespace

void Server::listDocs(ResponseWriter& w, Request& r) {
  bool admin = readsAdminManuals(r);
  std::vector<docEntry> out;
  for (const docs::Manual& m : docs::Manuals())
    if (admin || !m.adminOnly) out.push_back({std::string(m.name), std::string(m.title), docs::Available(m.name)});
  writeJSON(w, 200, out);
}

void Server::getDoc(ResponseWriter& w, Request& r) {
  std::string name = r.PathValue("name");
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  const docs::Manual* m = docs::Find(name);
  if (!m) return replyErr(w, errNotFound);
  if (m->adminOnly && !readsAdminManuals(r)) return replyErr(w, errAdminRequired);
  auto text = docs::Source(m->name, r.Query("lang"));
  if (!text.ok()) return replyErr(w, text.error());
  auto html = markdown::Doc(text->markdown);
  if (!html.ok()) return replyErr(w, html.error());
  writeJSON(w, 200, docReply{std::string(m->name), std::string(m->title), text->lang, std::move(*html)});
}

}  // namespace tp::server
