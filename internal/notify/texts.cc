// The mail texts in English, German, French, Italian and Spanish, the choice of language, and the
// filling of "{name}" placeholders.
#include <array>
#include <cmath>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/auth/text.h"
#include "internal/json/json.h"
#include "internal/notify/internal.h"
#include "internal/notify/notify.h"

namespace tp::notify {

namespace {

// One text under its key, and the element type of the language tables. The array type below fixes
// a table at 32 of these: one more initializer does not compile, while one fewer does compile and
// leaves an entry with empty key and empty text at the end. A new key therefore needs the size
// raised and a line in each of the five tables.
struct entry {
  // Compared whole and case-sensitively. A dot separates a notification type from its variant, the
  // form that Line builds, as in "publish_failed.conflict".
  std::string_view key;
  // A view of a string literal, so it stays valid for the whole run and pointers to it can be
  // handed out without copying.
  std::string_view text;
};
using TextTable = std::array<entry, 32>;

// The reference table: T falls back to it when another language lacks a key, and TextKeys takes
// its list from here. The names in braces are the parameter names fill looks up, so they are part
// of the contract with whoever builds the parameters and stay the same in each translation.
// Comments by external people use {name}, the other comment text {by_name}.
const TextTable kEn = {{
    {"review_requested", "Approval waiting for you: “{title}” (stage “{stage_name}”)"},
    {"ready_to_publish", "“{title}” is ready to be published"},
    {"stage_approved", "{by_name} approved stage “{stage_name}” of “{title}”"},
    {"package_ready", "“{title}” is fully approved and ready to be published"},
    {"package_rejected", "{by_name} rejected “{title}” (stage “{stage_name}”)"},
    {"chain_overridden", "{by_name} overrode the approval chain of “{title}”"},
    {"package_published", "“{title}” was published by {by_name}"},
    {"publish_failed", "Publishing “{title}” failed"},
    {"publish_failed.conflict",
     "Publishing “{title}” failed: the live content has changed meanwhile – please resolve the conflicts"},
    {"publish_failed.scheduled",
     "The scheduled publication of “{title}” did not take place – please check the package"},
    {"publish_failed.uncertain", "Publishing “{title}” has an unknown outcome – please try again"},
    {"publish_failed.schedule_ended",
     "{by_name} changed “{title}”: it went back to editing and the publish you planned was cancelled"},
    {"publish_failed.schedule_discarded", "{by_name} discarded “{title}”: the publish you planned was cancelled"},
    {"comment", "{by_name} commented on “{title}”"},
    {"comment.external", "{name} (external, {link_label}) commented on “{title}”"},
    {"comment.externalNoLabel", "{name} (external) commented on “{title}”"},
    {"mention", "{by_name} mentioned you in “{title}”"},
    {"deadline_soon", "The deadline of stage “{stage_name}” for “{title}” ends tomorrow"},
    {"deadline_overdue", "The deadline of stage “{stage_name}” for “{title}” has passed"},
    {"escalation", "Escalation: “{title}” is overdue in stage “{stage_name}” – you are the deputy"},
    {"translation_requested", "Translation needed: “{target_title}” ({lang}) – “{title}” ({source_lang}) has changed"},
    {"schema_inbox", "New CMS fields are waiting for permissions ({count} open)"},
    {"cms_unreachable",
     "The connection to the CMS is disrupted – synchronisation has been failing for several minutes"},
    {"cms_recovered", "The connection to the CMS works again"},
    {"open", "Open in TavrinPublish"},
    {"bundle", "{count} updates on “{title}”"},
    {"footer", "You receive this e-mail because of your notification settings in TavrinPublish."},
    {"footer_link", "Change settings"},
    {"footer_nolink", "You can change this under Settings → Notifications."},
    {"mandatory", "This notification is mandatory and cannot be turned off."},
    {"test_subject", "Test e-mail from TavrinPublish"},
    {"test_body", "This test e-mail confirms that TavrinPublish can send e-mails."},
}};

// Entries are found by key, so their order here is free. Long texts are split into adjacent
// literals that the compiler joins without adding anything, which is why the first half carries
// the space at its end ("Konflikte " followed by "auflösen"). The reader is addressed formally,
// with "Sie".
const TextTable kDe = {{
    {"review_requested", "Freigabe wartet auf Sie: „{title}“ (Stufe „{stage_name}“)"},
    {"ready_to_publish", "„{title}“ ist bereit zur Veröffentlichung"},
    {"stage_approved", "{by_name} hat die Stufe „{stage_name}“ von „{title}“ freigegeben"},
    {"package_ready", "„{title}“ ist vollständig freigegeben und bereit zur Veröffentlichung"},
    {"package_rejected", "{by_name} hat „{title}“ abgelehnt (Stufe „{stage_name}“)"},
    {"chain_overridden", "{by_name} hat die Freigabekette von „{title}“ übergangen"},
    {"package_published", "„{title}“ wurde von {by_name} veröffentlicht"},
    {"publish_failed", "Veröffentlichung von „{title}“ fehlgeschlagen"},
    {"publish_failed.conflict",
     "Veröffentlichung von „{title}“ fehlgeschlagen: Der Live-Stand hat sich inzwischen geändert – bitte die Konflikte "
     "auflösen"},
    {"publish_failed.scheduled",
     "Die geplante Veröffentlichung von „{title}“ hat nicht stattgefunden – bitte prüfen Sie das Paket"},
    {"publish_failed.uncertain", "Veröffentlichung von „{title}“ mit offenem Ergebnis – bitte erneut versuchen"},
    {"publish_failed.schedule_ended",
     "{by_name} hat „{title}“ geändert: Das Paket ist zurück in Bearbeitung, Ihre geplante Veröffentlichung entfällt"},
    {"publish_failed.schedule_discarded", "{by_name} hat „{title}“ verworfen: Ihre geplante Veröffentlichung entfällt"},
    {"comment", "{by_name} hat „{title}“ kommentiert"},
    {"comment.external", "{name} (extern, {link_label}) hat „{title}“ kommentiert"},
    {"comment.externalNoLabel", "{name} (extern) hat „{title}“ kommentiert"},
    {"mention", "{by_name} hat Sie in „{title}“ erwähnt"},
    {"deadline_soon", "Die Frist der Stufe „{stage_name}“ für „{title}“ endet morgen"},
    {"deadline_overdue", "Die Frist der Stufe „{stage_name}“ für „{title}“ ist überschritten"},
    {"escalation",
     "Eskalation: „{title}“ ist in der Stufe „{stage_name}“ überfällig – Sie sind als Vertretung eingetragen"},
    {"translation_requested",
     "Übersetzung nötig: „{target_title}“ ({lang}) – „{title}“ ({source_lang}) hat sich geändert"},
    {"schema_inbox", "Neue CMS-Felder warten auf Rechtevergabe ({count} offen)"},
    {"cms_unreachable", "Die Verbindung zum CMS ist gestört – der Abgleich schlägt seit mehreren Minuten fehl"},
    {"cms_recovered", "Die Verbindung zum CMS funktioniert wieder"},
    {"open", "In TavrinPublish öffnen"},
    {"bundle", "{count} Neuigkeiten zu „{title}“"},
    {"footer", "Sie erhalten diese E-Mail aufgrund Ihrer Benachrichtigungs-Einstellungen in TavrinPublish."},
    {"footer_link", "Einstellungen ändern"},
    {"footer_nolink", "Ändern können Sie das unter Einstellungen → Benachrichtigungen."},
    {"mandatory", "Diese Benachrichtigung ist verpflichtend und lässt sich nicht abschalten."},
    {"test_subject", "Testmail von TavrinPublish"},
    {"test_body", "Diese Testmail bestätigt, dass TavrinPublish E-Mails versenden kann."},
}};

// The word order differs from English, which works because placeholders are filled by name and not
// by position: stage_approved names the stage before the title here too, but either could move.
// The reader is addressed as "vous".
const TextTable kFr = {{
    {"review_requested", "Validation en attente de votre part : « {title} » (étape « {stage_name} »)"},
    {"ready_to_publish", "« {title} » est prêt à être publié"},
    {"stage_approved", "{by_name} a validé l’étape « {stage_name} » de « {title} »"},
    {"package_ready", "« {title} » est entièrement validé et prêt à être publié"},
    {"package_rejected", "{by_name} a refusé « {title} » (étape « {stage_name} »)"},
    {"chain_overridden", "{by_name} a contourné la chaîne de validation de « {title} »"},
    {"package_published", "« {title} » a été publié par {by_name}"},
    {"publish_failed", "La publication de « {title} » a échoué"},
    {"publish_failed.conflict",
     "La publication de « {title} » a échoué : le contenu en ligne a changé entre-temps – veuillez résoudre les "
     "conflits"},
    {"publish_failed.scheduled",
     "La publication planifiée de « {title} » n’a pas eu lieu – veuillez vérifier le paquet"},
    {"publish_failed.uncertain", "Le résultat de la publication de « {title} » est incertain – veuillez réessayer"},
    {"publish_failed.schedule_ended",
     "{by_name} a modifié « {title} » : le paquet est revenu en rédaction et la publication que vous aviez planifiée "
     "est annulée"},
    {"publish_failed.schedule_discarded",
     "{by_name} a abandonné « {title} » : la publication que vous aviez planifiée est annulée"},
    {"comment", "{by_name} a commenté « {title} »"},
    {"comment.external", "{name} (externe, {link_label}) a commenté « {title} »"},
    {"comment.externalNoLabel", "{name} (externe) a commenté « {title} »"},
    {"mention", "{by_name} vous a mentionné dans « {title} »"},
    {"deadline_soon", "Le délai de l’étape « {stage_name} » pour « {title} » se termine demain"},
    {"deadline_overdue", "Le délai de l’étape « {stage_name} » pour « {title} » est dépassé"},
    {"escalation", "Escalade : « {title} » est en retard à l’étape « {stage_name} » – vous êtes le suppléant"},
    {"translation_requested",
     "Traduction requise : « {target_title} » ({lang}) – « {title} » ({source_lang}) a changé"},
    {"schema_inbox", "De nouveaux champs CMS attendent des droits ({count} en attente)"},
    {"cms_unreachable", "La connexion au CMS est perturbée – la synchronisation échoue depuis plusieurs minutes"},
    {"cms_recovered", "La connexion au CMS fonctionne à nouveau"},
    {"open", "Ouvrir dans TavrinPublish"},
    {"bundle", "{count} nouveautés concernant « {title} »"},
    {"footer", "Vous recevez cet e-mail en raison de vos paramètres de notification dans TavrinPublish."},
    {"footer_link", "Modifier les paramètres"},
    {"footer_nolink", "Vous pouvez le modifier sous Paramètres → Notifications."},
    {"mandatory", "Cette notification est obligatoire et ne peut pas être désactivée."},
    {"test_subject", "E-mail de test d’TavrinPublish"},
    {"test_body", "Cet e-mail de test confirme qu’TavrinPublish peut envoyer des e-mails."},
}};

// The reader is addressed informally here ("da parte tua", "le tue impostazioni" in spirit of
// "tue"), unlike in German and French. The unit test compares translation_requested byte for byte,
// including its quotation marks, so changing that text means changing the test with it.
const TextTable kIt = {{
    {"review_requested", "Approvazione in attesa da parte tua: «{title}» (fase «{stage_name}»)"},
    {"ready_to_publish", "«{title}» è pronto per la pubblicazione"},
    {"stage_approved", "{by_name} ha approvato la fase «{stage_name}» di «{title}»"},
    {"package_ready", "«{title}» è completamente approvato e pronto per la pubblicazione"},
    {"package_rejected", "{by_name} ha rifiutato «{title}» (fase «{stage_name}»)"},
    {"chain_overridden", "{by_name} ha scavalcato la catena di approvazione di «{title}»"},
    {"package_published", "«{title}» è stato pubblicato da {by_name}"},
    {"publish_failed", "Pubblicazione di «{title}» non riuscita"},
    {"publish_failed.conflict",
     "Pubblicazione di «{title}» non riuscita: il contenuto online è cambiato nel frattempo – risolvi i conflitti"},
    {"publish_failed.scheduled",
     "La pubblicazione pianificata di «{title}» non ha avuto luogo – controlla il pacchetto"},
    {"publish_failed.uncertain", "Esito della pubblicazione di «{title}» incerto – riprova"},
    {"publish_failed.schedule_ended",
     "{by_name} ha modificato «{title}»: il pacchetto è tornato in modifica e la pubblicazione che avevi pianificato è "
     "annullata"},
    {"publish_failed.schedule_discarded",
     "{by_name} ha scartato «{title}»: la pubblicazione che avevi pianificato è annullata"},
    {"comment", "{by_name} ha commentato «{title}»"},
    {"comment.external", "{name} (esterno, {link_label}) ha commentato «{title}»"},
    {"comment.externalNoLabel", "{name} (esterno) ha commentato «{title}»"},
    {"mention", "{by_name} ti ha menzionato in «{title}»"},
    {"deadline_soon", "La scadenza della fase «{stage_name}» per «{title}» termina domani"},
    {"deadline_overdue", "La scadenza della fase «{stage_name}» per «{title}» è superata"},
    {"escalation", "Escalation: «{title}» è in ritardo nella fase «{stage_name}» – sei il sostituto"},
    {"translation_requested",
     "Traduzione necessaria: “{target_title}” ({lang}) – “{title}” ({source_lang}) è cambiato"},
    {"schema_inbox", "Nuovi campi CMS attendono i permessi ({count} in attesa)"},
    {"cms_unreachable", "Il collegamento al CMS è disturbato – la sincronizzazione fallisce da alcuni minuti"},
    {"cms_recovered", "Il collegamento al CMS funziona di nuovo"},
    {"open", "Apri in TavrinPublish"},
    {"bundle", "{count} novità su «{title}»"},
    {"footer", "Ricevi questa e-mail in base alle tue impostazioni di notifica in TavrinPublish."},
    {"footer_link", "Modifica impostazioni"},
    {"footer_nolink", "Puoi modificarlo in Impostazioni → Notifiche."},
    {"mandatory", "Questa notifica è obbligatoria e non può essere disattivata."},
    {"test_subject", "E-mail di prova da TavrinPublish"},
    {"test_body", "Questa e-mail di prova conferma che TavrinPublish può inviare e-mail."},
}};

// Informal address as well ("pendiente de ti"). The unit test holds footer_nolink byte for byte,
// arrow included.
const TextTable kEs = {{
    {"review_requested", "Aprobación pendiente de ti: «{title}» (etapa «{stage_name}»)"},
    {"ready_to_publish", "«{title}» está listo para publicarse"},
    {"stage_approved", "{by_name} ha aprobado la etapa «{stage_name}» de «{title}»"},
    {"package_ready", "«{title}» está totalmente aprobado y listo para publicarse"},
    {"package_rejected", "{by_name} ha rechazado «{title}» (etapa «{stage_name}»)"},
    {"chain_overridden", "{by_name} ha omitido la cadena de aprobación de «{title}»"},
    {"package_published", "«{title}» ha sido publicado por {by_name}"},
    {"publish_failed", "La publicación de «{title}» ha fallado"},
    {"publish_failed.conflict",
     "La publicación de «{title}» ha fallado: el contenido en vivo ha cambiado entretanto – resuelve los conflictos"},
    {"publish_failed.scheduled", "La publicación programada de «{title}» no se realizó – revisa el paquete"},
    {"publish_failed.uncertain", "El resultado de la publicación de «{title}» es incierto – inténtalo de nuevo"},
    {"publish_failed.schedule_ended",
     "{by_name} ha cambiado «{title}»: el paquete ha vuelto a edición y la publicación que programaste se ha "
     "cancelado"},
    {"publish_failed.schedule_discarded",
     "{by_name} ha descartado «{title}»: la publicación que programaste se ha cancelado"},
    {"comment", "{by_name} ha comentado «{title}»"},
    {"comment.external", "{name} (externo, {link_label}) ha comentado «{title}»"},
    {"comment.externalNoLabel", "{name} (externo) ha comentado «{title}»"},
    {"mention", "{by_name} te ha mencionado en «{title}»"},
    {"deadline_soon", "El plazo de la etapa «{stage_name}» para «{title}» termina mañana"},
    {"deadline_overdue", "El plazo de la etapa «{stage_name}» para «{title}» ha vencido"},
    {"escalation", "Escalado: «{title}» está atrasado en la etapa «{stage_name}» – eres el suplente"},
    {"translation_requested",
     "Traducción necesaria: «{target_title}» ({lang}) – «{title}» ({source_lang}) ha cambiado"},
    {"schema_inbox", "Nuevos campos del CMS esperan permisos ({count} pendientes)"},
    {"cms_unreachable", "La conexión con el CMS está interrumpida – la sincronización falla desde hace varios minutos"},
    {"cms_recovered", "La conexión con el CMS vuelve a funcionar"},
    {"open", "Abrir en TavrinPublish"},
    {"bundle", "{count} novedades sobre «{title}»"},
    {"footer", "Recibes este correo por tu configuración de notificaciones en TavrinPublish."},
    {"footer_link", "Cambiar configuración"},
    {"footer_nolink", "Puedes cambiarlo en Configuración → Notificaciones."},
    {"mandatory", "Esta notificación es obligatoria y no se puede desactivar."},
    {"test_subject", "Correo de prueba de TavrinPublish"},
    {"test_body", "Este correo de prueba confirma que TavrinPublish puede enviar correos."},
}};
// The codes NormLocale and MatchAcceptLanguage may return. Each one needs its branch in tableOf,
// because T passes the result of NormLocale straight there; a code added only here would give a
// null table, and T would answer in English.
constexpr std::array<std::string_view, 5> kLangs = {"en", "de", "fr", "it", "es"};

// Expects an exact lower-case code without a region: "de" finds a table, "DE" and "de-CH" give
// null. Callers that hold raw input go through NormLocale first.
const TextTable* tableOf(std::string_view lang) {
  if (lang == "en") return &kEn;
  if (lang == "de") return &kDe;
  if (lang == "fr") return &kFr;
  if (lang == "it") return &kIt;
  if (lang == "es") return &kEs;
  return nullptr;
}

// Scans from the front and returns the first match, so a second entry with the same key would
// never be reached. The result points into the static table, not at the argument, and outlives a
// temporary key such as the "#one" string in T. A null table counts as one without the key, which
// lets callers pass on what tableOf returned.
const std::string_view* lookup(const TextTable* t, std::string_view key) {
  if (t == nullptr) return nullptr;
  for (const auto& e : *t) {
    if (e.key == key) return &e.text;
  }
  return nullptr;
}

// Compares exactly, so both callers lower-case and cut off the region before asking.
bool supported(std::string_view lang) {
  for (auto l : kLangs) {
    if (l == lang) return true;
  }
  return false;
}

}  // namespace

// Turns a stored or user-given locale into one of the supported codes and never fails: "  DE  "
// and "de-CH" both become "de", while "pt-BR", an empty string and anything else unknown become
// "en". A caller that must tell "unknown" from "English" can't use this one; MatchAcceptLanguage
// keeps the two apart.
std::string NormLocale(std::string_view lang) {
  std::string s = auth::ToLower(auth::TrimSpace(lang));
  // Both separators are accepted, so "fr_CA" is cut to "fr" just like "fr-CA". With a separator in
  // front, as in "-de", nothing is cut and the string fails the check below, which gives English.
  size_t cut = s.find_first_of("-_");
  if (cut != std::string::npos && cut > 0) s.resize(cut);
  return supported(s) ? s : "en";
}

// Returns the first supported language in the order the header lists them, or an empty string when
// there is none, leaving the default to the caller. Quality values are dropped, not compared:
// "pt-BR,es;q=0.5" gives "es" because "pt" is not supported, and "en;q=0, de" gives "en" because
// it stands first.
std::string MatchAcceptLanguage(std::string_view header) {
  while (true) {
    size_t comma = header.find(',');
    std::string_view part = header.substr(0, comma);
    // Parameters are cut off before trimming, so the space in front of the semicolon goes too: "
    // FR_ca ; q=1" becomes "FR_ca". Without a semicolon find gives npos, and substr then keeps the
    // whole part.
    part = auth::TrimSpace(part.substr(0, part.find(';')));
    // Empty parts, as in ",,;q=1, es", and the wildcard name no language, so the search goes on
    // with the next part.
    if (!part.empty() && part != "*") {
      part = part.substr(0, part.find('-'));
      part = part.substr(0, part.find('_'));
      std::string lang = auth::ToLower(part);
      if (supported(lang)) return lang;
    }
    // The exit test comes after the part was examined, since the last part has no comma behind it.
    // It also guards the next line, where npos + 1 would wrap to 0 and the loop would never
    // advance.
    if (comma == std::string_view::npos) return {};
    header.remove_prefix(comma + 1);
  }
}

std::string paramText(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    case boost::json::kind::double_: {
      double d = v.get_double();
      // A whole number that comes back from JSON as a double must still read as a count: 12.0
      // gives "12", and a large one such as 1e20 is written out in digits instead of with an
      // exponent. Fractions take the shortest form below, so 2.5 stays "2.5".
      if (std::isfinite(d) && d == std::trunc(d)) return fmt::format("{:.0f}", d);
      return fmt::format("{}", d);
    }
    case boost::json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    // A parameter that is present but null fills its placeholder with nothing, whereas an absent
    // one leaves the placeholder visible (see fill).
    case boost::json::kind::null:
      return {};
    // Arrays and objects are shown as their JSON text, or as nothing if that can't be produced.
    default:
      return json::Marshal(v).value_or("");
  }
}

// Replaces each "{name}" in a single pass from left to right. Inserted values go to the output
// only and are not scanned again, so a title that itself contains "{by_name}" appears literally
// and can't pull in another parameter.
std::string fill(std::string_view text, const boost::json::object* params) {
  // With no parameters the text is returned as it is, placeholders included; they are not blanked
  // out.
  if (text.find('{') == std::string_view::npos || params == nullptr || params->empty()) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + 32);
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('{', i);
    if (open == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) {
      // A brace that is never closed is ordinary text: going back to it lets the code after the
      // loop copy it together with the rest.
      i = open;
      break;
    }
    size_t inner = text.find('{', open + 1);
    // Another opening brace before the closing one means this brace starts no name. It is copied
    // alone and the scan resumes right behind it, so "{{title}}" with title "Home" gives "{Home}":
    // the outer pair survives as text.
    if (inner != std::string_view::npos && inner < close) {
      out.push_back('{');
      i = open + 1;
      continue;
    }
    std::string_view name = text.substr(open + 1, close - open - 1);
    if (const auto* v = params->if_contains(name)) {
      // The texts are single lines; a title or name with a line break in it does not break them.
      out += auth::OneLine(paramText(*v));
    } else {
      // An unknown name keeps its braces, so a forgotten parameter shows in the mail as
      // "{stage_name}" instead of leaving a silent gap.
      out.append(text.substr(open, close - open + 1));
    }
    i = close + 1;
  }
  // Copies what the loop did not consume: the text after the last placeholder, or everything from
  // an unclosed brace on.
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

// Looks up a text and fills it, falling back from the language to English and finally to the key
// itself. It has no error result, so a mistyped key surfaces as the key in the finished text.
std::string T(std::string_view lang, std::string_view key, const boost::json::object* params) {
  const TextTable* table = tableOf(NormLocale(lang));
  if (params != nullptr) {
    // For a count of 1 the singular form, stored under the key plus "#one", is tried first. If
    // neither the language nor English has one, the plain key below is used: schema_inbox with
    // count 1 gives "(1 open)".
    if (const auto* c = params->if_contains("count"); c && paramText(*c) == "1") {
      std::string one = std::string(key) + "#one";
      const std::string_view* t = lookup(table, one);
      // English is asked for the singular before the language's own plain text is considered. A
      // "#one" key added to English alone would thus turn up in English in the other languages, so
      // such keys belong in all five tables together.
      if (t == nullptr) t = lookup(&kEn, one);
      if (t != nullptr) return fill(*t, params);
    }
  }
  const std::string_view* t = lookup(table, key);
  if (t == nullptr) t = lookup(&kEn, key);
  if (t != nullptr) return fill(*t, params);
  return std::string(key);
}

// Builds the key from the notification type and the optional "variant" parameter: type "comment"
// with variant "external" reads "comment.external". There is no way back to the plain type: a
// variant that no table knows, such as "nosuch", yields the text "comment.nosuch".
std::string Line(std::string_view lang, std::string_view type, const boost::json::object& params) {
  std::string key(type);
  // A variant that is not a string, or is empty, is ignored, and the plain type is used.
  if (const auto* v = params.if_contains("variant"); v && v->is_string() && !v->get_string().empty()) {
    key += ".";
    key += v->get_string();
  }
  return T(lang, key, &params);
}

// Lists the keys of the English table in table order, as copies. Keys that only another table had
// would not appear.
std::vector<std::string> TextKeys() {
  std::vector<std::string> keys;
  for (const auto& e : kEn) keys.emplace_back(e.key);
  return keys;
}

// Returns the text with its placeholders unfilled, and without the fallbacks of T: the language
// must be an exact code, and a key missing in that language gives nullopt instead of the English
// text. This is what lets a test notice a missing translation.
std::optional<std::string> RawText(std::string_view lang, std::string_view key) {
  const std::string_view* t = lookup(tableOf(lang), key);
  if (t == nullptr) return std::nullopt;
  return std::string(*t);
}

}  // namespace tp::notify
