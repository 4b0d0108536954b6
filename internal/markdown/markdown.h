// Markdown to HTML for the built-in manuals: CommonMark with the GitHub extensions (tables,
// strikethrough, automatic links, task lists), typographic replacements (curly quotes, "--" and
// "---" as dashes, "..." as an ellipsis, "<<" and ">>" as angle quotes) and stable heading ids.
// Rendering is safe: raw HTML in the source is left out and links with dangerous schemes lose their
// target; a line break inside a paragraph stays soft.
//
// Heading ids: a heading that ends in an attribute block "{#id}" takes that id as written; every
// other heading gets the slug of its source line (markup characters included), made unique within
// the document.
//
// Thread-safety: every function may be called from any thread. The underlying library keeps shared
// state between parses, so parse and render run under one process-wide mutex.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace tp::markdown {

// The HTML of a Markdown document; ids are unique within this one document.
Result<std::string> Doc(std::string_view src);

// The slug of a heading text: lower-cased, letters and digits of any script kept (a few accented
// Latin letters transliterated), runs of white space, "-" and "_" as one "-", everything else
// dropped, no trailing "-".
std::string HeadingSlug(std::string_view text);

// The ids of one rendered document.
class headingIDs {
 public:
  // The id of a heading without an explicit id, from its source text; kind is not used.
  std::string Generate(std::string_view source, int kind = 0);
  // Records an explicit id so that generated ids avoid it.
  void Put(const std::string& id);

 private:
  std::map<std::string, int, std::less<>> seen;
};

}  // namespace tp::markdown
