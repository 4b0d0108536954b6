// The manuals' table, their compiled-in files and the choice of language.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docs/docs.h"

namespace tp::docs {
namespace manualfiles {
// findFile hands out pointers to the bodies in this vector, so each call must return the same
// long-lived container.
const std::vector<std::pair<std::string_view, std::string_view>>& Files();
}  // namespace manualfiles

namespace {

// The base language (file without a language suffix) and the languages in table order.
constexpr std::string_view kBase = "de";
constexpr std::string_view kLangs[] = {"en", "de", "fr", "it", "es"};

std::string fileName(std::string_view name, std::string_view lang) {
  std::string f(name);
  // The base language adds no suffix: ADMIN gives "ADMIN.md" for "de" but "ADMIN.en.md" for "en".
  if (lang != kBase) f += "." + std::string(lang);
  return f + ".md";
}

const std::string_view* findFile(const std::string& file) {
  for (const auto& [n, body] : manualfiles::Files())
    if (n == file) return &body;
  return nullptr;
}

}  // namespace

const std::vector<Manual>& Manuals() {
  // Built once and kept until the program ends, because Find returns pointers into it.
  static const std::vector<Manual> manuals = {
      {"REDAKTION", "Handbuch für Redakteure", false},
      {"ADMIN", "Handbuch für Administration", true},
      {"API", "Interne API", true},
  };
  return manuals;
}

const Manual* Find(std::string_view name) {
  for (const Manual& m : Manuals())
    if (m.name == name) return &m;
  return nullptr;
}

std::vector<std::string> Available(std::string_view name) {
  std::vector<std::string> out;
  for (std::string_view lang : kLangs)
    if (findFile(fileName(name, lang))) out.emplace_back(lang);
  return out;
}

Result<Text> Source(std::string_view name, std::string_view lang) {
  // The requested language comes first, then English, then the base file. Asking for "fr" when
  // only "ADMIN.md" exists tries three names and returns that body with "de", so the caller learns
  // which language it really got.
  const std::string_view candidates[] = {lang.empty() ? std::string_view("en") : lang, "en", "de"};
  for (std::string_view c : candidates)
    if (const std::string_view* body = findFile(fileName(name, c))) return Text{*body, std::string(c)};
  // The base file was the last candidate, so its name is the one reported.
  return Error("docs: no file " + fileName(name, kBase));
}

}  // namespace tp::docs
