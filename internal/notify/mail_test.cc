/*
 * Checks how notification items become mail, from the rendered subject, plain text and HTML to the
 * finished MIME message. The rendering tests feed small parameter objects to Render and RenderTest
 * and compare exact strings, so a change of wording or markup in the renderer has to be matched
 * here. The message tests pass their own subject and bodies to BuildMessage, let ReadByPython
 * parse the result and compare the parsed fields with the input; a few checks on raw bytes cover
 * what parsing hides. The tests share just one constant comment and a fixed time, so they can run
 * in any order.
 */
#include <stdio.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "internal/notify/internal.h"
#include "internal/notify/notify.h"
#include "internal/notify/smtp_testing.h"

namespace tp::notify {
namespace {

// The creation time is fixed so that no expected string can depend on the clock. The mandatory
// flag defaults to false because a single case needs it.
store::MailItem item(std::string type, boost::json::object params, std::string link, bool mandatory = false) {
  return store::MailItem{std::move(type), std::move(params), std::move(link), 1700000000, mandatory};
}

// The comment spans two lines on purpose: plain text must prefix each of them with "  > ", while
// HTML keeps the line feed as it is.
const boost::json::object kComment{{"title", "Home page"},
                                   {"workspace", "Marketing"},
                                   {"by_name", "Ann"},
                                   {"comment", "First line\nSecond line"}};

// Compares whole strings rather than fragments, so an extra blank or a reordered style attribute
// fails too. The tests after it look for fragments and rely on this one for the layout.
TEST(Render, SingleCommentGolden) {
  Rendered r = Render("en", "", "https://pub.example/", {item("comment", kComment, "package/12/comment/5")});
  EXPECT_EQ(r.Subject, "[TavrinPublish] Marketing: Ann commented on “Home page”");
  EXPECT_EQ(r.Text,
            "Ann commented on “Home page”\n"
            "  > First line\n"
            "  > Second line\n"
            "  Open in TavrinPublish: https://pub.example/#/package/12/comment/5\n"
            "\n"
            "-- \n"
            "You receive this e-mail because of your notification settings in TavrinPublish.\n"
            "Change settings: https://pub.example/#/settings/notifications\n");
  // The line feed inside the blockquote is sent unchanged and shows as a line break only because
  // of white-space:pre-wrap. Dropping that style would run both comment lines together.
  EXPECT_EQ(r.HTML,
            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
            "content=\"width=device-width,initial-scale=1\"></head>"
            "<body style=\"margin:0;padding:0;background:#f3f4f6;font-family:-apple-system,"
            "BlinkMacSystemFont,'Segoe UI',Roboto,Helvetica,Arial,sans-serif\">"
            "<table role=\"presentation\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" "
            "style=\"background:#f3f4f6;padding:24px 12px\"><tr><td align=\"center\">"
            "<table role=\"presentation\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" "
            "style=\"max-width:600px;background:#ffffff;border:1px solid #e5e7eb;border-radius:10px\">"
            "<tr><td style=\"padding:18px 24px 10px;font-size:13px;color:#57606a\">"
            "<strong style=\"color:#1f2328\">TavrinPublish</strong> · Marketing</td></tr>"
            "<tr><td style=\"padding:16px 24px;border-top:1px solid #e5e7eb\">"
            "<p style=\"margin:0 0 8px;font-size:15px;line-height:1.5;color:#1f2328\">"
            "Ann commented on “Home page”</p>"
            "<blockquote style=\"margin:0 0 10px;padding:8px 12px;border-left:3px solid #c9ced6;"
            "background:#f6f7f9;color:#3d434b;font-size:14px;line-height:1.5;white-space:pre-wrap\">"
            "First line\nSecond line</blockquote>"
            "<a href=\"https://pub.example/#/package/12/comment/5\" style=\"display:inline-block;"
            "padding:8px 14px;border-radius:6px;background:#1f5fbf;color:#ffffff;"
            "text-decoration:none;font-size:14px\">Open in TavrinPublish</a></td></tr>"
            "<tr><td style=\"padding:14px 24px 18px;border-top:1px solid #e5e7eb;font-size:12px;"
            "line-height:1.5;color:#6b7280\">You receive this e-mail because of your notification "
            "settings in TavrinPublish. <a href=\"https://pub.example/#/settings/notifications\" "
            "style=\"color:#1f5fbf\">Change settings</a></td></tr>"
            "</table></td></tr></table></body></html>");
}

TEST(Render, BundlesLinksMandatoryAndEscaping) {
  // Has no "workspace", so the "Marketing" in the bundle's subject below can come only from the
  // comment item.
  boost::json::object pub{{"title", "Home page"}, {"by_name", "Bob"}};
  {
    SCOPED_TRACE("two items, German");
    // "de-AT" has to be reduced to plain "de", which shows both in the German texts and in the
    // lang attribute. The base address comes without a trailing slash this time.
    Rendered r = Render("de-AT", "Redaktion", "https://x.test",
                        {item("comment", kComment, "package/12"), item("package_published", pub, "package/12")});
    EXPECT_EQ(r.Subject, "[Redaktion] Marketing: 2 Neuigkeiten zu „Home page“");
    // rfind with position 0 can match only at the start, so a result of 0 means "starts with".
    // Printing r.Text on failure shows what came instead.
    EXPECT_EQ(r.Text.rfind("2 Neuigkeiten zu „Home page“\n\n- Ann hat „Home page“ kommentiert\n", 0), 0u) << r.Text;
    EXPECT_NE(r.Text.find("\n\n- „Home page“ wurde von Bob veröffentlicht\n"), std::string::npos);
    EXPECT_NE(r.HTML.find("font-weight:600;color:#1f2328\">2 Neuigkeiten zu „Home page“</td>"), std::string::npos);
    EXPECT_NE(r.HTML.find("<html lang=\"de\">"), std::string::npos);
  }
  {
    SCOPED_TRACE("no base address");
    Rendered r = Render("en", "", "", {item("comment", kComment, "package/12")});
    // Without a base address the item's link path is dropped altogether, not printed as a relative
    // link, and the footer names the settings screen in words.
    EXPECT_EQ(r.Text.find("Open in"), std::string::npos);
    EXPECT_EQ(r.HTML.find("<a "), std::string::npos);
    EXPECT_TRUE(
        r.Text.ends_with("-- \nYou receive this e-mail because of your notification settings "
                         "in TavrinPublish.\nYou can change this under Settings → Notifications.\n"));
    EXPECT_NE(r.HTML.find("in TavrinPublish. You can change this under Settings → Notifications.</td>"),
              std::string::npos);
  }
  {
    SCOPED_TRACE("mandatory item");
    boost::json::object esc{{"title", "T"}, {"stage_name", "Legal"}};
    // Only the second item is mandatory, yet the notice stands in the footer of the whole mail.
    // The usual sentence about settings follows it, since the other item can still be turned off.
    Rendered r = Render("en", "", "", {item("comment", kComment, ""), item("escalation", esc, "", true)});
    EXPECT_NE(r.Text.find("-- \nThis notification is mandatory and cannot be turned off.\nYou receive"),
              std::string::npos);
    EXPECT_NE(r.HTML.find("cannot be turned off. You receive"), std::string::npos);
  }
  {
    SCOPED_TRACE("markup in title and workspace");
    // The same values go into three places with different rules: subject and plain text keep them
    // as typed, HTML must escape them. Quotes become the numeric forms &#34; and &#39;, so a
    // switch to &quot; would fail here.
    boost::json::object p{{"title", "a<b & \"c\""}, {"workspace", "R&D <x>"}, {"by_name", "O'Neil"}};
    Rendered r = Render("en", "", "", {item("package_published", p, "")});
    EXPECT_EQ(r.Subject, "[TavrinPublish] R&D <x>: “a<b & \"c\"” was published by O'Neil");
    EXPECT_NE(r.Text.find("“a<b & \"c\"” was published by O'Neil"), std::string::npos);
    EXPECT_NE(r.HTML.find("“a&lt;b &amp; &#34;c&#34;” was published by O&#39;Neil"), std::string::npos);
    EXPECT_NE(r.HTML.find(" · R&amp;D &lt;x&gt;</td>"), std::string::npos);
    EXPECT_EQ(r.HTML.find("<x>"), std::string::npos);
  }
  {
    SCOPED_TRACE("line breaks and controls in titles and the workspace");
    // Each break or control character becomes a blank, and CR LF together become just one:
    // "Page\r\nBcc" turns into "Page Bcc". The ESC at the end of the title leaves the trailing
    // blank seen in “Home page ”. When editing the hex escapes, keep a letter outside a to f after
    // \xA8, or the compiler reads it as part of the escape.
    boost::json::object p{{"target_title", "Page\r\nBcc: x@evil.test"},
                          {"title", "Home\xE2\x80\xA8page\x1b"},  // U+2028, ESC
                          {"lang", "de"},
                          {"source_lang", "en"},
                          {"workspace", "Web\nsite"}};
    Rendered r = Render("en", "", "", {item("translation_requested", p, "")});
    EXPECT_EQ(r.Subject,
              "[TavrinPublish] Web site: Translation needed: “Page Bcc: x@evil.test” (de) – “Home page ” (en) has "
              "changed");
    EXPECT_EQ(r.Text.rfind("Translation needed: “Page Bcc: x@evil.test” (de) – “Home page ” (en) has changed\n", 0), 0u)
        << r.Text;
    // With two items the heading names "title" and no longer "target_title". The trailing blank
    // shows that it is the first item's title, as the one in kComment has none.
    r = Render("en", "", "", {item("translation_requested", p, ""), item("comment", kComment, "")});
    EXPECT_EQ(r.Subject, "[TavrinPublish] Web site: 2 updates on “Home page ”");
  }
  {
    SCOPED_TRACE("an outsider's comment");
    // The variant "external" selects a different text, one that shows "name" and "link_label"
    // where the other comments show "by_name". The quoted words come from "body" here, not from
    // "comment", so this covers a separate path to the blockquote.
    boost::json::object p{{"title", "T"},
                          {"name", "<b>Eve</b>"},
                          {"link_label", "<i>ad</i>"},
                          {"variant", "external"},
                          {"body", "<script>alert(1)</script>"}};
    Rendered r = Render("en", "", "https://x.test", {item("comment", p, "package/1/comment/2")});
    EXPECT_EQ(r.HTML.find("<script"), std::string::npos);
    EXPECT_EQ(r.HTML.find("<b>"), std::string::npos);
    EXPECT_NE(r.HTML.find("&lt;b&gt;Eve&lt;/b&gt; (external, &lt;i&gt;ad&lt;/i&gt;) commented on"), std::string::npos);
    EXPECT_NE(r.HTML.find("&lt;script&gt;alert(1)&lt;/script&gt;</blockquote>"), std::string::npos);
    // Plain text is not escaped: a mail reader shows it literally, and entities would appear as
    // such.
    EXPECT_NE(r.Text.find("  > <script>alert(1)</script>\n"), std::string::npos);
  }
}

TEST(Render, TestMailAndLinks) {
  // An empty sender name gives "TavrinPublish" in the subject. The footer cell is still written
  // but stays empty, because a test mail does not depend on the notification settings.
  Rendered r = RenderTest("fr", "");
  EXPECT_EQ(r.Subject, "[TavrinPublish] E-mail de test d’TavrinPublish");
  EXPECT_EQ(r.Text, "Cet e-mail de test confirme qu’TavrinPublish peut envoyer des e-mails.\n");
  EXPECT_NE(r.HTML.find("color:#1f2328\">Cet e-mail de test confirme qu’TavrinPublish peut envoyer "
                        "des e-mails.</td></tr><tr><td style=\"padding:14px 24px 18px;border-top:1px "
                        "solid #e5e7eb;font-size:12px;line-height:1.5;color:#6b7280\"></td></tr>"),
            std::string::npos);

  // Surplus slashes at the end of the base and at the start of the path are folded into one on
  // each side of "#". A base of just "/" counts as no base and gives no link.
  EXPECT_EQ(appLink("https://a.test//", "/package/12"), "https://a.test/#/package/12");
  EXPECT_EQ(appLink("", "package/12"), "");
  EXPECT_EQ(appLink("/", "package/12"), "");
}

TEST(BuildMessage, ReadBackByPython) {
  Time date = FromUnix(1700000000);
  std::string longLine(200, 'x');
  // Packs the awkward cases for quoted-printable into one body: non-ASCII letters, an "=" right
  // before a line feed, which would read as a soft break if left bare, a line far over 76
  // characters, a blank at a line end and no final line feed.
  std::string text = "Zeile eins: Grüße =\n" + longLine + " \nlast";
  std::string html = "<p>" + longLine + "</p>";

  struct Case {
    std::string name, fromName, fromAddr, subject;
  };
  const Case kCases[] = {
      {"ascii", "Publishing", "pub@example.org", "[TavrinPublish] Plain subject"},
      {"non-ascii subject and name", "Rédaction", "pub@example.org", "[TavrinPublish] Veröffentlicht"},
      {"line feed in title", "Ops, Inc.", "pub@example.org", "Hello\r\nBcc: victim@example.org"},
      {"control in name", "Eve\nBcc: x@y", "pub@example.org", "tab\there"},
      {"long subject", "P", "p@x.test", "Ü" + std::string(600, 'a') + std::string(300, 'b')},
      {"sender without at sign", "", "localpart", "s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string msg = BuildMessage(c.fromName, c.fromAddr, "ann@example.org", date, c.subject, text, html);
    auto m = ReadByPython(msg);
    // The m.at calls below throw when a key is missing, so an empty result has to leave the case
    // here.
    if (m.empty()) continue;
    EXPECT_TRUE(m.at("defects").as_array().empty()) << json::Marshal(m.at("defects")).value();
    // Exactly the nine headers: nothing smuggled in through a title or a name.
    std::vector<std::string> names;
    for (const auto& h : m.at("headers").as_array()) names.emplace_back(h.as_array()[0].as_string());
    // Comparing vectors also fixes the order and catches a header that appears twice.
    EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Subject", "Date", "Message-ID", "MIME-Version",
                                               "Auto-Submitted", "X-Auto-Response-Suppress", "Content-Type"}));
    std::string wantSubject = c.subject;
    if (c.name == "line feed in title") wantSubject = "Hello\r\nBcc: victim@example.org";
    // The CR LF in one subject has to come back as part of the value. Together with the header
    // list above, this shows that it was carried encoded and did not end the header line.
    EXPECT_EQ(HeaderOf(m, "Subject"), wantSubject);
    EXPECT_EQ(HeaderOf(m, "To"), "ann@example.org");
    EXPECT_EQ(HeaderOf(m, "Auto-Submitted"), "auto-generated");
    for (const auto& l : m.at("raw_header_lines").as_array()) {
      // 998 is the mail standard's limit for a line without its CR LF. The subject of about 900
      // letters is there to strain it.
      EXPECT_LE(l.as_string().size(), 998u);
      EXPECT_FALSE(l.as_string().starts_with("Bcc")) << l.as_string();
    }
    // An ASSERT, since the next lines index both parts; a failure ends the whole test, including
    // the cases still to come. The plain part must precede the HTML one because
    // multipart/alternative lists the preferred form last.
    ASSERT_EQ(m.at("parts").as_array().size(), 2u);
    const auto& plain = m.at("parts").as_array()[0].as_object();
    const auto& rich = m.at("parts").as_array()[1].as_object();
    EXPECT_EQ(plain.at("type").as_string(), "text/plain");
    EXPECT_EQ(plain.at("cte").as_string(), "quoted-printable");
    EXPECT_EQ(plain.at("charset").as_string(), "utf-8");
    EXPECT_EQ(plain.at("body").as_string(), text);
    EXPECT_EQ(rich.at("type").as_string(), "text/html");
    EXPECT_EQ(rich.at("body").as_string(), html);
    std::string wantFrom = c.fromName.empty() ? "" : c.fromName + " ";
    if (c.name == "ascii") wantFrom = "Publishing ";
    // The comma is special in an address list, so this name keeps its quotes when read back,
    // unlike "Publishing".
    if (c.name == "line feed in title") wantFrom = "\"Ops, Inc.\" ";
    if (c.name != "sender without at sign") {
      EXPECT_EQ(HeaderOf(m, "From"), wantFrom + "<" + c.fromAddr + ">");
    }
  }

  // From here the raw bytes are checked. The name is quoted on the wire even when it is plain
  // ASCII, which the parsed header above does not show.
  std::string plain = BuildMessage("Pub", "pub@example.org", "a@b.c", date, "Plain subject", "x", "y");
  EXPECT_NE(plain.find("\r\nSubject: Plain subject\r\n"), std::string::npos);
  EXPECT_EQ(plain.rfind("From: \"Pub\" <pub@example.org>\r\nTo: <a@b.c>\r\n", 0), 0u);
  std::string accented = BuildMessage("", "pub@example.org", "a@b.c", date, "Grüße", "x", "y");
  // In Q encoding each UTF-8 byte outside ASCII becomes "=" and two hex digits: ü is C3 BC and ß
  // is C3 9F, while G, r and e stay readable.
  EXPECT_NE(accented.find("\r\nSubject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n"), std::string::npos);
  // A sender without "@" offers no domain, so "tavrinpublish" stands in for it.
  std::string local = BuildMessage("", "localpart", "a@b.c", date, "s", "x", "y");
  EXPECT_NE(local.find("@tavrinpublish>\r\n"), std::string::npos);
  EXPECT_NE(local.find("\r\nMIME-Version: 1.0\r\n"), std::string::npos);
  // Quoted-printable keeps every line at 76 characters at most.
  std::string body = local.substr(local.find("\r\n\r\n"));
  // The walk begins at the blank line after the headers, so boundary lines and the headers of the
  // parts are measured too. A last line without CR LF runs to the end of the text, and adding 2
  // then ends the loop.
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find("\r\n", start);
    if (end == std::string::npos) end = body.size();
    EXPECT_LE(end - start, 76u);
    start = end + 2;
  }
}

// Headers that need encoded words, as a mail reader gets them back: every header line at most 76
// characters, every encoded word at most 75 and whole UTF-8 characters on its own, a display name
// Q-encoded with only what a phrase allows, and the name and subject decoded to the original.
TEST(BuildMessage, EncodedHeadersFoldedAndReadBack) {
  const std::string longGerman = "Redaktion Süddeutsche Grüße für Öffentlichkeitsarbeit und Übersetzungsdienste Zürich";
  const std::string cjk = "编辑部通知：您的更改包「首页改版」已经发布到网站，请检查预览链接和翻译任务是否完整无误";
  // The family is several code points joined by U+200D, and the flags of "whole" below concern
  // code points: each encoded word must decode without a character cut in half.
  const std::string emoji = "🚀 Veröffentlicht 🎉🎉🎉 " + std::string(40, 'x') + " 👩‍👩‍👧‍👦 Ende 🏁";
  // The names with a backslash, quotes, parentheses or a comma hold characters that a phrase must
  // not carry bare. The long word has no blank to fold at, so it has to be split in the middle and
  // joined again without a gap.
  struct Case {
    std::string name, fromName, subject;
  } const kCases[] = {
      {"long German name and subject", longGerman, "[" + longGerman + "] Änderungen an „Startseite“ freigegeben"},
      {"CJK subject", "编辑部", "[编辑部] " + cjk},
      {"emoji subject", "Ops 🚀", emoji},
      {"phrase specials beside non-ASCII", "Jörg \\ \"der Große\" (Ops), Team: A&B", "kurz"},
      {"backslash alone beside non-ASCII", "Jörg \\ Müller", "Grüße"},
      {"one long word", std::string(30, 'a') + "é" + std::string(80, 'b'), "é" + std::string(200, 'c')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string msg =
        BuildMessage(c.fromName, "pub@example.org", "ann@example.org", FromUnix(1700000000), c.subject, "x", "y");
    auto m = ReadByPython(msg);
    if (m.empty()) continue;
    EXPECT_TRUE(m.at("defects").as_array().empty()) << json::Marshal(m.at("defects")).value();
    EXPECT_EQ(HeaderOf(m, "Subject"), c.subject);
    const auto& from = m.at("from").as_object();
    // A missing key reads as "", so it fails as an ordinary mismatch with the parsed header
    // printed instead of throwing out of the test.
    EXPECT_EQ(from.contains("name_words") ? std::string(from.at("name_words").as_string()) : "", c.fromName)
        << json::Marshal(from).value();
    EXPECT_EQ(from.contains("addr") ? std::string(from.at("addr").as_string()) : "", "pub@example.org");
    for (const auto& l : m.at("raw_header_lines").as_array()) {
      EXPECT_LE(l.as_string().size(), 76u) << l.as_string();
    }
    const auto& words = m.at("encoded_words").as_array();
    // Guards against the loop below passing with nothing to check. A new case therefore needs a
    // name or subject that has to be encoded.
    EXPECT_FALSE(words.empty());
    for (const auto& w : words) {
      std::string word(w.at("word").as_string());
      EXPECT_LE(word.size(), 75u) << word;
      EXPECT_TRUE(w.at("whole").as_bool()) << word;
    }
    // The display name's words: only letters, digits and "!*+-/" stand as themselves.
    std::string fromLine = msg.substr(0, msg.find("\r\nTo: "));
    // From is the first header, so the text before "To" is the whole of it, folded lines included.
    // The loop visits each encoded word; 10 is the length of "=?utf-8?q?".
    for (size_t at = fromLine.find("=?utf-8?q?"); at != std::string::npos; at = fromLine.find("=?utf-8?q?", at + 1)) {
      std::string_view text = std::string_view(fromLine).substr(at + 10);
      text = text.substr(0, text.find("?="));
      for (char ch : text) {
        // "=" and "_" are allowed besides the literal characters because Q encoding uses them for
        // hex bytes and blanks. The cast matters: isalnum is undefined for a negative char, which
        // a stray UTF-8 byte could be.
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(ch)) ||
                    std::string_view("!*+-/=_").find(ch) != std::string_view::npos)
            << "'" << ch << "' in " << text;
      }
    }
  }
}

TEST(BuildMessage, BareAddress) {
  // The accepted forms show that a domain needs no dot and that letters may lie outside ASCII. A
  // leading, trailing or doubled dot is refused because it leaves an empty atom, and a quoted
  // local part is refused although the mail standard knows it.
  const std::pair<std::string, bool> kCases[] = {
      {"pub@example.org", true},
      {"a.b+tag@mail.example.org", true},
      {"jörg@beispiel.de", true},
      {"x@localhost", true},
      {"Pub <pub@example.org>", false},
      {"<pub@example.org>", false},
      {"pub@example.org (office)", false},
      {"\"a b\"@example.org", false},
      {"a..b@example.org", false},
      {".a@example.org", false},
      {"a@example.org.", false},
      {"a@", false},
      {"@example.org", false},
      {"a@b@c", false},
      {"a b@example.org", false},
      {"a@exa\nmple.org", false},
      {"", false},
      {"plain", false},
  };
  for (const auto& [in, ok] : kCases) EXPECT_EQ(BareAddress(in), ok) << in;
}

TEST(BuildMessage, QuotedPrintable) {
  // A blank or tab at the end of a line or of the text is encoded, as mail servers may strip it
  // there; the CR LF itself stays a real line break.
  EXPECT_EQ(quotedPrintable("a=b \r\nc\t"), "a=3Db=20\r\nc=09");
  EXPECT_EQ(quotedPrintable("ä"), "=C3=A4");
  // A soft break counts its own "=": 75 letters plus "=" fill the 76 characters allowed, and the
  // other 5 of the 80 go to the next line.
  std::string s = quotedPrintable(std::string(80, 'x'));
  std::string want(75, 'x');
  want += "=\r\n";
  want.append(5, 'x');
  EXPECT_EQ(s, want);
}

}  // namespace
}  // namespace tp::notify
