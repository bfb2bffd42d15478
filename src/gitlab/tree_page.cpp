// Decoding one page of a repository tree listing. Strict about shape (an array of objects whose
// five known members are strings or null) and lenient about everything else the server adds.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "gitlab/client.h"

namespace docferry::gitlab {
namespace {

using nlohmann::json;

std::string_view kindOf(const json& value) {
  switch (value.type()) {
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::null: return "null";
    default: return "a number";
  }
}

// Copies member `name` into `field`; missing or null leaves the field empty.
Result<void> readStringMember(const json& object, const char* name, std::string& field) {
  auto member = object.find(name);
  if (member == object.end() || member->is_null()) return {};
  if (!member->is_string()) return Fail(fmt::format("member \"{}\" is {}, not a string", name, kindOf(*member)));
  field = member->get<std::string>();
  return {};
}

Result<TreeItem> decodeItem(const json& object) {
  if (!object.is_object()) return Fail(fmt::format("expected an object, found {}", kindOf(object)));
  TreeItem item;
  for (auto [name, field] : {std::pair{"id", &item.ID}, {"name", &item.Name}, {"type", &item.Type},
                             {"path", &item.Path}, {"mode", &item.Mode}}) {
    if (auto read = readStringMember(object, name, *field); !read) return std::unexpected(std::move(read.error()));
  }
  return item;
}

}  // namespace

Result<std::vector<TreeItem>> DecodeTreePage(std::string_view body) {
  json page;
  try {
    page = json::parse(body);  // also refuses text after the value
  } catch (const json::exception& error) {
    return Fail(error.what());
  }
  if (page.is_null()) return std::vector<TreeItem>{};
  if (!page.is_array()) return Fail(fmt::format("expected an array of tree items, found {}", kindOf(page)));

  std::vector<TreeItem> items;
  items.reserve(page.size());
  for (size_t index = 0; index < page.size(); ++index) {
    auto item = decodeItem(page[index]);
    if (!item) return Fail(fmt::format("tree item {}", index), std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace docferry::gitlab
