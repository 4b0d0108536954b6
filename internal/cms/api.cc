// Typed reads of the CMS's schema and content.
#include <algorithm>

#include "internal/auth/text.h"
#include "internal/cms/cms.h"

namespace tp::cms {

bool Collection::HasBlocks() const {
  return std::any_of(Fields.begin(), Fields.end(), [](const Field& f) { return f.Type == "blocks"; });
}

namespace {

// Shared by the reads that need nothing but the decoded body. On an error the partly filled T is
// dropped, so a caller gets a value or an error.
template <class T>
Result<T> get(const Client& c, const Ctx& ctx, std::string_view path) {
  T out{};
  if (Err e = c.getJSON(ctx, path, out); e) return e;
  return out;
}

std::string id(int64_t v) { return std::to_string(v); }

}  // namespace

// Ends in one of three ways: an error, unchanged set with no schema, or a schema. Callers must
// look at unchanged before they use the schema.
Result<Client::SchemaResult> Client::GetSchema(const Ctx& ctx, std::string_view knownVersion) const {
  http::Header h;
  // The quotes turn the bare version into an entity tag, so 7 is sent as "7". With no known
  // version the read is unconditional.
  if (!knownVersion.empty()) h.Set("If-None-Match", "\"" + std::string(knownVersion) + "\"");
  Reply r = do_(ctx, "GET", "/schema", std::nullopt, std::move(h));
  if (r.err) return r.err;
  SchemaResult out;
  // A 304 answer carries no body, so it has to be handled before decoding.
  if (r.answer->Status == 304) {
    out.unchanged = true;
    return out;
  }
  Schema s;
  if (Err e = decodeInto(r.answer->Body, s); e) return e;
  // A version in the body wins; the ETag is only the fallback.
  if (s.Version.empty()) {
    std::string tag = r.answer->Headers.Get("ETag");
    size_t a = tag.find_first_not_of('"');
    size_t b = tag.find_last_not_of('"');
    // Cuts the quotes at both ends, however many there are: ""8"" gives 8. A tag that is absent or
    // only quotes leaves the version empty.
    s.Version = a == std::string::npos ? "" : tag.substr(a, b - a + 1);
  }
  out.schema = std::move(s);
  return out;
}

Result<std::vector<Collection>> Client::Collections(const Ctx& ctx) const {
  return get<std::vector<Collection>>(*this, ctx, "/collections");
}

Result<std::vector<BlockType>> Client::BlockTypes(const Ctx& ctx) const {
  return get<std::vector<BlockType>>(*this, ctx, "/blocks/types");
}

Result<std::vector<FormInfo>> Client::Forms(const Ctx& ctx) const {
  return get<std::vector<FormInfo>>(*this, ctx, "/tavrinforms/forms");
}

Result<std::vector<cms::Page>> Client::Pages(const Ctx& ctx) const {
  return get<std::vector<cms::Page>>(*this, ctx, "/pages");
}

Result<cms::Page> Client::Page(const Ctx& ctx, int64_t pageID) const {
  Reply r = do_(ctx, "GET", "/pages/" + id(pageID), std::nullopt);
  if (r.err) return r.err;
  cms::Page p;
  if (Err e = decodeInto(r.answer->Body, p); e) return e;
  // The body is parsed a second time to keep the whole object, so that members such as html can be
  // read from Raw. Raw stays as it was if the body is no object.
  if (auto raw = json::Parse(r.answer->Body); raw.ok() && raw->is_object()) p.Raw = std::move(raw->as_object());
  return p;
}

Result<std::vector<Translation>> Client::PageTranslations(const Ctx& ctx, int64_t pageID) const {
  return get<std::vector<Translation>>(*this, ctx, "/pages/" + id(pageID) + "/translations");
}

// Accepts three shapes of answer: a list, null for no items, and a single object, which becomes a
// list of one. The body is trimmed first because the shape is told by its first characters.
Result<std::vector<cms::Item>> Client::Items(const Ctx& ctx, std::string_view collection) const {
  Reply r = do_(ctx, "GET", "/collections/" + EscapeSegment(collection) + "/items", std::nullopt);
  if (r.err) return r.err;
  std::string_view body = auth::TrimSpace(r.answer->Body);
  std::vector<cms::Item> out;
  if (body == "null") return out;
  if (body.starts_with("{")) {
    cms::Item one;
    if (Err e = decodeInto(body, one); e) return e;
    out.push_back(std::move(one));
    return out;
  }
  if (Err e = decodeInto(body, out); e) return e;
  return out;
}

Result<cms::Item> Client::Item(const Ctx& ctx, std::string_view collection, int64_t itemID) const {
  return get<cms::Item>(*this, ctx, "/collections/" + EscapeSegment(collection) + "/items/" + id(itemID));
}

// The collection is a numeric id here, while Items and Item take it as text and escape it.
Result<std::vector<Translation>> Client::ItemTranslations(const Ctx& ctx, int64_t collection, int64_t itemID) const {
  return get<std::vector<Translation>>(*this, ctx,
                                       "/collections/" + id(collection) + "/items/" + id(itemID) + "/translations");
}

Result<std::vector<cms::GlobalBlock>> Client::GlobalBlocks(const Ctx& ctx) const {
  return get<std::vector<cms::GlobalBlock>>(*this, ctx, "/global-blocks");
}

Result<cms::GlobalBlock> Client::GlobalBlock(const Ctx& ctx, int64_t blockID) const {
  return get<cms::GlobalBlock>(*this, ctx, "/global-blocks/" + id(blockID));
}

Result<std::vector<Usage>> Client::GlobalUsage(const Ctx& ctx, int64_t blockID) const {
  return get<std::vector<Usage>>(*this, ctx, "/global-blocks/" + id(blockID) + "/usage");
}

}  // namespace tp::cms
