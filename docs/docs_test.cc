// The manuals' contents: every language version of a manual has the same heading ids in the same
// order, each heading its own explicit id; every link inside the manuals reaches a heading; every
// topic the manuals must cover has its section in every language.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "docs/docs.h"
#include "internal/markdown/markdown.h"

namespace tp::docs {
namespace {

// Checks the manuals through their rendered HTML. Source and markdown::Doc turn each available
// language version into a Rendered, and manuals() keeps these for all three tests. The first test
// holds the heading ids of each language against the German ones, the second looks up link targets
// among those ids, and the third looks up a fixed list of topics. Because ids are shared across
// languages, one id per topic is enough.
const std::vector<std::string> kLangs = {"de", "en", "fr", "it", "es"};

struct Rendered {
  std::string markdown;
  std::string html;
  std::vector<std::string> ids;  // heading ids in document order
};

Rendered render(const std::string& name, const std::string& lang) {
  auto text = Source(name, lang);
  EXPECT_TRUE(text.ok()) << name << " " << lang;
  // Source falls back to English or German when a file is missing, so success alone proves
  // nothing; comparing the language actually used exposes the fallback.
  EXPECT_EQ(text->lang, lang) << name << ": no file in this language";
  Rendered r{std::string(text->markdown), "", {}};
  auto html = markdown::Doc(r.markdown);
  EXPECT_TRUE(html.ok());
  r.html = *html;
  // Matches only headings whose first attribute is the id: <h2 id="webhook"> yields "webhook".
  static const std::regex heading(R"re(<h[1-6] id="([^"]*)")re");
  // The matches point into r.html, so the iterator runs over the member string and not over a
  // temporary.
  for (std::sregex_iterator it(r.html.begin(), r.html.end(), heading), end; it != end; ++it) r.ids.push_back((*it)[1]);
  return r;
}

// The rendered versions of every manual file, by manual and language.
const std::map<std::string, std::map<std::string, Rendered>>& manuals() {
  // Built on the first call and then shared, so each version is rendered once. Only languages
  // reported by Available get an entry, so at() throws for any other.
  static const auto all = [] {
    std::map<std::string, std::map<std::string, Rendered>> out;
    for (const Manual& m : Manuals())
      for (const std::string& lang : Available(m.name))
        out[std::string(m.name)][lang] = render(std::string(m.name), lang);
    return out;
  }();
  return all;
}

TEST(Manuals, LanguageVersionsShareTheirExplicitHeadingIds) {
  // Accepts lower-case ASCII letters, digits and hyphens in braces at the end of the line,
  // optionally followed by whitespace, as in "## Webhook {#webhook}". An umlaut or capital in the
  // id does not match.
  static const std::regex explicitID(R"(\{#[a-z0-9-]+\}\s*$)");
  for (const std::string name : {"REDAKTION", "ADMIN"}) {
    const auto& versions = manuals().at(name);
    // An assertion that ends the test, since at(lang) below would throw for a missing language.
    ASSERT_EQ(versions.size(), kLangs.size()) << name;
    const std::vector<std::string>& base = versions.at("de").ids;
    // Guards against an empty pass: if no ids were found at all, the lists would still compare
    // equal.
    EXPECT_GT(base.size(), 10u) << name;
    for (const std::string& lang : kLangs) {
      SCOPED_TRACE(name + "." + lang);
      const Rendered& r = versions.at(lang);
      // Vector equality covers number, spelling and order, so a section that is added, dropped or
      // moved in one language fails here.
      EXPECT_EQ(r.ids, base) << "ids differ from the German version";
      std::set<std::string> seen;
      // insert returns false in second when the id is already in the set.
      for (const std::string& id : r.ids) EXPECT_TRUE(seen.insert(id).second) << "id twice: " << id;
      // Every heading line (outside code blocks) ends in its explicit id.
      bool fence = false;
      size_t at = 0;
      for (size_t nl; at < r.markdown.size(); at = nl + 1) {
        nl = r.markdown.find('\n', at);
        // The last line may lack a newline; nl then becomes the text's size, and the step to nl +
        // 1 ends the loop.
        if (nl == std::string::npos) nl = r.markdown.size();
        std::string line = r.markdown.substr(at, nl - at);
        // Each line beginning with three backticks opens or closes a block. Without this, a shell
        // comment such as "# start" inside a block would count as a heading.
        if (line.rfind("```", 0) == 0) fence = !fence;
        // One to six # signs at the start of the line followed by a space; "#id" without the space
        // is not a heading.
        if (!fence && std::regex_search(line, std::regex(R"(^#{1,6} )"))) {
          EXPECT_TRUE(std::regex_search(line, explicitID)) << "heading without explicit id: " << line;
        }
      }
    }
  }
}

TEST(Manuals, EveryLinkReachesAHeading) {
  static const std::regex link(R"re(<a href="([^"]*)")re");
  // For "ADMIN.en.md#webhook" group 1 is "ADMIN" and group 2 "webhook". The language part is
  // optional and not captured, so the lookup uses the language of the page holding the link. A
  // file name without a fragment does not match and is reported.
  static const std::regex manualFile(R"(^([A-Z]+)(?:\.[a-z]{2})?\.md#(.+)$)");
  // An unknown manual counts as not found; a manual lacking the language is looked up in its
  // German version instead.
  auto has = [](const std::string& manual, const std::string& lang, const std::string& id) {
    auto m = manuals().find(manual);
    if (m == manuals().end()) return false;
    auto v = m->second.find(lang);
    if (v == m->second.end()) v = m->second.find("de");
    const auto& ids = v->second.ids;
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  int links = 0;
  for (const auto& [name, versions] : manuals())
    for (const auto& [lang, r] : versions)
      for (std::sregex_iterator it(r.html.begin(), r.html.end(), link), end; it != end; ++it) {
        std::string href = (*it)[1];
        SCOPED_TRACE(name + "." + lang + ": " + href);
        std::smatch m;
        // External links are neither fetched nor counted.
        if (href.rfind("http://", 0) == 0 || href.rfind("https://", 0) == 0) continue;
        ++links;
        // A bare "#webhook" points into the same manual and language; substr(1) removes the #
        // sign.
        if (href.rfind('#', 0) == 0)
          EXPECT_TRUE(has(name, lang, href.substr(1)));
        else if (std::regex_match(href, m, manualFile))
          EXPECT_TRUE(has(m[1], lang, m[2]));
        else
          ADD_FAILURE() << "a link that is neither #id, NAME.md#id nor http(s)";
      }
  // Fails if the pattern finds no internal link anywhere, which would otherwise let the loop pass
  // without checking anything.
  EXPECT_GT(links, 0);
}

TEST(Manuals, EveryTopicHasItsSectionInEveryLanguage) {
  // The id must equal a heading id exactly and is the German-based one for every language; topic
  // only appears in the failure trace. Renaming a heading's id in the manuals means changing it
  // here too.
  struct Topic {
    const char* manual;
    const char* topic;
    const char* id;
  } const kTopics[] = {
      {"REDAKTION", "signing in: password and code", "anmelden-mit-passwort-und-code"},
      {"REDAKTION", "signing in: problems", "probleme-beim-anmelden"},
      {"REDAKTION", "setting up two-factor authentication", "zwei-faktor-anmeldung-einrichten"},
      {"REDAKTION", "recovery codes", "wiederherstellungscodes"},
      {"REDAKTION", "signing in with a passkey", "anmelden-mit-passkey"},
      {"REDAKTION", "own account: profile and language", "profil-und-sprache"},
      {"REDAKTION", "own account: password", "passwort-aendern"},
      {"REDAKTION", "own account: light or dark appearance", "helle-oder-dunkle-darstellung"},
      {"REDAKTION", "own account: signing out", "abmelden"},
      {"REDAKTION", "workspaces and packages", "arbeitsbereiche-und-pakete"},
      {"REDAKTION", "the package page", "paketseite"},
      {"REDAKTION", "creating a package", "paket-anlegen"},
      {"REDAKTION", "adding and editing objects", "objekte-hinzufuegen-und-bearbeiten"},
      {"REDAKTION", "new pages and layouts", "neue-seiten-und-layouts"},
      {"REDAKTION", "submitting, withdrawing and discarding", "einreichen-zurueckziehen-und-verwerfen"},
      {"REDAKTION", "editing directly on the page", "direkt-auf-der-seite-bearbeiten"},
      {"REDAKTION", "the form editor", "formular-editor"},
      {"REDAKTION", "previews and comparisons", "vorschau-und-vergleich"},
      {"REDAKTION", "reviewing and approving", "pruefen-und-freigeben"},
      {"REDAKTION", "publishing now", "jetzt-veroeffentlichen"},
      {"REDAKTION", "publishing at a set time", "zu-einem-zeitpunkt-veroeffentlichen"},
      {"REDAKTION", "publishing: conflicts", "konflikte-loesen"},
      {"REDAKTION", "publishing: failures", "fehlgeschlagene-veroeffentlichung"},
      {"REDAKTION", "translations", "uebersetzungen"},
      {"REDAKTION", "comments and the package log", "kommentare-und-paketprotokoll"},
      {"REDAKTION", "notifications and mentions", "benachrichtigungen-und-erwaehnungen"},
      {"REDAKTION", "managing files", "dateien-verwalten"},
      {"REDAKTION", "preview links for outside reviewers", "vorschau-links-fuer-externe-pruefer"},
      {"REDAKTION", "frozen workspaces", "eingefrorene-arbeitsbereiche"},
      {"REDAKTION", "why fields or publishing may be unavailable", "warum-etwas-nicht-verfuegbar-ist"},
      {"ADMIN", "installation: container", "container"},
      {"ADMIN", "installation: reverse proxy", "reverse-proxy"},
      {"ADMIN", "installation: environment variables and options", "umgebungsvariablen-und-optionen"},
      {"ADMIN", "first setup", "ersteinrichtung"},
      {"ADMIN", "users and roles", "benutzer-und-rollen"},
      {"ADMIN", "viewing as a user", "als-benutzer-ansehen"},
      {"ADMIN", "groups and time-limited memberships", "gruppen-und-befristete-mitgliedschaften"},
      {"ADMIN", "CMS: token and public address", "token-und-oeffentliche-adresse"},
      {"ADMIN", "CMS: webhook", "webhook"},
      {"ADMIN", "CMS: schema synchronisation", "schema-abgleich"},
      {"ADMIN", "CMS: typical errors", "typische-fehler"},
      {"ADMIN", "the inbox for new fields", "eingang-fuer-neue-felder"},
      {"ADMIN", "permissions", "berechtigungen"},
      {"ADMIN", "workspaces", "arbeitsbereiche"},
      {"ADMIN", "transferring the configuration", "konfiguration-uebertragen"},
      {"ADMIN", "files", "dateien"},
      {"ADMIN", "approval chains", "freigabeketten"},
      {"ADMIN", "form editor", "formular-editor"},
      {"ADMIN", "preview and preview links", "vorschau-und-vorschau-links"},
      {"ADMIN", "publishing: pre-publish check", "vorabpruefung"},
      {"ADMIN", "publishing: idempotency and locking", "idempotenz-und-sperren"},
      {"ADMIN", "publishing: schedules", "zeitplaene"},
      {"ADMIN", "publishing: restart", "neustart"},
      {"ADMIN", "the translation workflow", "uebersetzungsablauf"},
      {"ADMIN", "e-mail: SMTP", "smtp"},
      {"ADMIN", "e-mail: bundling", "buendelung"},
      {"ADMIN", "e-mail: queue and retention", "warteschlange-und-aufbewahrung"},
      {"ADMIN", "live notifications behind a reverse proxy", "live-benachrichtigungen-hinter-einem-reverse-proxy"},
      {"ADMIN", "single sign-on", "single-sign-on"},
      {"ADMIN", "SCIM provisioning", "scim-bereitstellung"},
      {"ADMIN", "remote mode and API tokens", "fernbetrieb-und-api-tokens"},
      {"ADMIN", "security: required two-factor authentication", "zwei-faktor-pflicht"},
      {"ADMIN", "security: passwords and sessions", "passwoerter-und-sitzungen"},
      {"ADMIN", "security: passkeys", "passkeys"},
      {"ADMIN", "security: protection mechanisms", "schutzmechanismen"},
      {"ADMIN", "security: encryption of the two-factor secrets", "verschluesselung-der-zwei-faktor-geheimnisse"},
      {"ADMIN", "the emergency administrator on the command line", "notfall-administrator"},
      {"ADMIN", "the audit log", "audit-protokoll"},
      {"ADMIN", "backup and updates", "sicherung-und-updates"},
  };
  for (const Topic& t : kTopics)
    for (const std::string& lang : kLangs) {
      SCOPED_TRACE(std::string(t.manual) + "." + lang + ": " + t.topic);
      // at() throws if the manual or language is absent, which fails the test instead of skipping
      // the topic.
      const auto& ids = manuals().at(t.manual).at(lang).ids;
      // An expectation rather than an assertion, so one run lists every missing section in every
      // language.
      EXPECT_NE(std::find(ids.begin(), ids.end(), t.id), ids.end()) << "no section " << t.id;
    }
}

}  // namespace
}  // namespace tp::docs
