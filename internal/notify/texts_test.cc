/*
 * Checks the mail texts from the choice of language through to the filled line, without a server
 * or stored data. The tables are read raw, through TextKeys and RawText, because T would hide a
 * missing translation behind the English one. The remaining tests go through T, Line and fill, and
 * pin down the fallbacks as much as the normal results.
 */
#include <set>

#include <gtest/gtest.h>

#include "internal/notify/internal.h"
#include "internal/notify/notify.h"

namespace tp::notify {
namespace {

TEST(Texts, NormLocale) {
  const std::pair<std::string, std::string> kCases[] = {
      {"", "en"},      {"  DE  ", "de"}, {"fr_CA", "fr"}, {"de-CH", "de"},
      {"pt-BR", "en"}, {"-de", "en"},    {"it", "it"},    {"ES", "es"},
  };
  for (const auto& [in, want] : kCases) EXPECT_EQ(NormLocale(in), want) << in;
}

// The cases fix that list order decides and quality values do not, and that no match gives an
// empty string, not "en".
TEST(Texts, MatchAcceptLanguage) {
  const std::pair<std::string, std::string> kCases[] = {
      {"de-CH, de;q=0.9, en;q=0.8", "de"},
      {"pt-BR,es;q=0.5", "es"},
      {"*, it", "it"},
      {"en;q=0, de", "en"},
      {"pt, ru", ""},
      {"", ""},
      {" FR_ca ; q=1", "fr"},
      {",,;q=1, es", "es"},
  };
  for (const auto& [in, want] : kCases) EXPECT_EQ(MatchAcceptLanguage(in), want) << in;
}

TEST(Texts, EveryTableHoldsTheSameKeys) {
  auto keys = TextKeys();
  ASSERT_EQ(keys.size(), 32u);
  // The set drops duplicates, so its size proves the 32 keys distinct. As a table has exactly 32
  // places, finding each key in it below also rules out extra keys.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 32u);
  for (const char* lang : {"en", "de", "fr", "it", "es"}) {
    for (const auto& k : keys) {
      auto t = RawText(lang, k);
      EXPECT_TRUE(t && !t->empty()) << lang << " " << k;
    }
  }
  // A few texts byte for byte.
  EXPECT_EQ(*RawText("de", "review_requested"), "Freigabe wartet auf Sie: „{title}“ (Stufe „{stage_name}“)");
  EXPECT_EQ(*RawText("fr", "test_subject"), "E-mail de test d’TavrinPublish");
  EXPECT_EQ(*RawText("it", "translation_requested"),
            "Traduzione necessaria: “{target_title}” ({lang}) – “{title}” ({source_lang}) è cambiato");
  EXPECT_EQ(*RawText("es", "footer_nolink"), "Puedes cambiarlo en Configuración → Notificaciones.");
}

TEST(Texts, TAndLine) {
  boost::json::object three{{"count", 3}};
  EXPECT_EQ(T("it", "schema_inbox", &three), "Nuovi campi CMS attendono i permessi (3 in attesa)");
  boost::json::object one{{"count", 1.0}};  // read back from stored JSON
  // Two fallbacks at once: "xx" leads to English, and with no singular form stored the plain text
  // is filled, with 1.0 printed as "1".
  EXPECT_EQ(T("xx", "schema_inbox", &one), "New CMS fields are waiting for permissions (1 open)");
  EXPECT_EQ(T("de", "no_such_key", &one), "no_such_key");

  boost::json::object p{
      {"by_name", "Ann"}, {"title", "Home"}, {"variant", "external"}, {"name", "Bob"}, {"link_label", "Client"}};
  EXPECT_EQ(Line("en", "comment", p), "Bob (external, Client) commented on “Home”");
  p["variant"] = "nosuch";
  EXPECT_EQ(Line("en", "comment", p), "comment.nosuch");
  p["variant"] = 5;  // not a text: ignored
  EXPECT_EQ(Line("de", "comment", p), "Ann hat „Home“ kommentiert");
  p["variant"] = "";
  EXPECT_EQ(Line("es", "comment", p), "Ann ha comentado «Home»");

  // Parameters are given but one is missing; only its placeholder stays.
  boost::json::object noStage{{"title", "X"}};
  EXPECT_EQ(T("en", "deadline_overdue", &noStage), "The deadline of stage “{stage_name}” for “X” has passed");
}

TEST(Texts, FillReplacesEachPlaceholderOnce) {
  boost::json::object p{
      {"title", "{by_name} says {title}"}, {"by_name", "Eve"}, {"n", 2.5}, {"big", 12.0}, {"ok", true}};
  // The title contains placeholders of its own, which must come out untouched.
  EXPECT_EQ(fill("{by_name}: {title}", &p), "Eve: {by_name} says {title}");
  EXPECT_EQ(fill("{n} {big} {ok} {missing} {", &p), "2.5 12 true {missing} {");
  EXPECT_EQ(fill("{{title}}", &p), "{{by_name} says {title}}");
  EXPECT_EQ(fill("no braces", nullptr), "no braces");
}

}  // namespace
}  // namespace tp::notify
