/*
 * Checks heading slugs, heading ids, output safety, typography and parallel rendering through the
 * two public functions, Doc and HeadingSlug. Cases that need a whole document go through one
 * helper, which unwraps the result and records a failure itself. The rendered page is mostly
 * searched for a fragment instead of compared as a whole, so markup around the fragment may change
 * without breaking a case.
 */
#include "internal/markdown/markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tp::markdown {
namespace {

// A failed render counts as a test failure but still returns an empty string, so the caller runs
// on and its own searches for wanted text fail too.
std::string render(std::string_view src) {
  Result<std::string> r = Doc(src);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : std::string();
}

TEST(Markdown, HeadingSlugs) {
  // In "a  -_ _- b" the first blank writes one "-" and the rest of the run adds nothing, giving
  // "a-b". A dropped character does not separate: "/cms/webhook" becomes "cmswebhook", and the two
  // blanks around "&" share one "-".
  struct Case {
    std::string_view in, want;
  } const kCases[] = {
      {"Übersetzungsablauf (Schritt 22)", "uebersetzungsablauf-schritt-22"},
      {"Webhook-Eingang `POST /cms/webhook` (öffentlich)", "webhook-eingang-post-cmswebhook-oeffentlich"},
      {"   Leading blanks", "leading-blanks"},
      {"a  -_ _- b", "a-b"},
      {"Fragen & Antworten", "fragen-antworten"},
      {"Ende --__  ", "ende"},
      {"!?.,;:()", ""},
      {"ÀÉÎÕÜ Çà Œuvre Straße", "aeioue-ca-oeuvre-strasse"},
      {"Ελληνικά 123 日本語", "ελληνικά-123-日本語"},
      {"**Fett** und _kursiv_", "fett-und-kursiv"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(HeadingSlug(c.in), c.want);
  }
}

TEST(Markdown, HeadingIDsAreUniquePerDocument) {
  // In "# a", "# a", "# a 1" the second heading takes "a-1", which is also the slug of the third,
  // so that one has to move on to "a-1-1".
  struct Case {
    std::string_view name, src;
    std::vector<std::string> want;
  } const kCases[] = {
      {"three equal", "# Start\n\n## Start\n\n### Start\n", {"start", "start-1", "start-2"}},
      {"explicit before an equal slug", "# Eins {#zwei}\n\n# Zwei\n\n# Zwei\n", {"zwei", "zwei-1", "zwei-2"}},
      {"punctuation only", "# ???\n\n# ...\n", {"abschnitt", "abschnitt-1"}},
      {"generated slug taken by a later heading", "# a\n\n# a\n\n# a 1\n", {"a", "a-1", "a-1-1"}},
      {"explicit ids as written", "# Eins {#x}\n\n# Zwei {#x}\n", {"x", "x"}},
      {"closing sequence", "## Titel ##\n\n## Titel {#t} ##\n", {"titel", "t"}},
      {"setext", "Erster Teil {#teil}\n===\n\nZweiter\n---\n", {"teil", "zweiter"}},
      {"markup from the source", "## Die `tp` Option *neu*\n", {"die-tp-option-neu"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name));
    std::string html = render(c.src);
    size_t at = 0;
    for (const std::string& id : c.want) {
      // Searching from just past the previous hit makes the order of the ids count, not only their
      // presence.
      size_t found = html.find("id=\"" + id + "\"", at);
      // The assertion must end the test here: npos + 1 would wrap to 0 and restart the next search
      // at the top.
      ASSERT_NE(found, std::string::npos) << "id " << id << " in " << html;
      at = found + 1;
    }
    EXPECT_EQ(html.find("{#"), std::string::npos) << html;
  }
  // Ids start afresh in every document.
  for (int i = 0; i < 2; ++i) EXPECT_NE(render("# Gleich\n").find("<h1 id=\"gleich\">Gleich</h1>"), std::string::npos);
}

TEST(Markdown, SafeOutput) {
  std::string html = render(
      "Text <script>alert(1)</script> und <b>fett</b>\n\n<div onclick=\"x()\">Block</div>\n\n"
      "[los](javascript:alert(1)) [gut](https://example.com/a)\n\n![bild](data:text/html;base64,AAAA)\n");
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<div"), std::string::npos) << html;
  EXPECT_EQ(html.find("javascript:"), std::string::npos) << html;
  // The harmless link has to keep its target, so a renderer that emptied every link would not
  // pass.
  EXPECT_NE(html.find("href=\"https://example.com/a\""), std::string::npos) << html;
}

TEST(Markdown, TypographyAndExtensions) {
  struct Case {
    std::string_view name, src, want;
  } const kCases[] = {
      {"curly double quotes", "Er sagte \"ja\".", "Er sagte \u201Cja\u201D."},
      {"curly single quote", "Das ist's.", "Das ist\u2019s."},
      {"en dash", "Seiten 1--3", "Seiten 1\u20133"},
      {"em dash", "Warte---jetzt", "Warte\u2014jetzt"},
      {"ellipsis", "Und dann...", "Und dann\u2026"},
      {"angle quotes", "<<Bitte>> sagen", "\u00ABBitte\u00BB sagen"},
      {"angle quotes keep code", "`a << b`", "<code>a &lt;&lt; b</code>"},
      {"soft break stays soft", "eins\nzwei", "eins\nzwei"},
      {"table", "| a | b |\n|---|---|\n| 1 | 2 |", "<td>2</td>"},
      {"strikethrough", "~~weg~~", "<del>weg</del>"},
      {"automatic link", "Siehe www.example.com jetzt", "<a href=\"http://www.example.com\">www.example.com</a>"},
      {"task list", "- [x] fertig\n- [ ] offen", "type=\"checkbox\" checked=\"\" disabled=\"\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name));
    std::string html = render(c.src);
    EXPECT_NE(html.find(c.want), std::string::npos) << html;
    EXPECT_EQ(html.find("<br"), std::string::npos) << html;
  }
}

TEST(Markdown, ConcurrentRendersAgree) {
  std::string src;
  // Only seven titles serve forty headings, so ids need suffixes: "Abschnitt 0" occurs six times,
  // up to "abschnitt-0-5".
  for (int i = 0; i < 40; ++i)
    src += "## Abschnitt " + std::to_string(i % 7) +
           "\n\nText \"zitiert\" -- mit | Tabelle |\n\n| a | b |\n|---|---|\n| 1 | ~~2~~ |\n\n";
  const std::string want = render(src);
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string html = render(src);
        if (html != want) {
          // Keeps the first differing page, so the comparison at the end can print it.
          got[t] = html;
          return;
        }
      }
      got[t] = want;
    });
  for (auto& th : threads) th.join();
  for (const std::string& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace tp::markdown
