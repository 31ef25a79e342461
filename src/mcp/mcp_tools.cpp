/*
 * Builds the JSON Schema pieces the tools describe their answers with, and reads members out of a
 * call's arguments. listing_limit reads through argument, so arguments that are not an object
 * count as an absent limit and give the default page of 50.
 */
#include "mcp/mcp_tools.h"

#include <cmath>
#include <utility>

namespace vantorell::mcp_tools {

Json typed(std::string_view type) { return Json{{"type", type}}; }
Json or_null(Json schema) {
  return Json{{"anyOf", Json::array({std::move(schema), typed("null")})}};
}
Json nullable(std::string_view type) { return or_null(typed(type)); }

Json object_schema(Json properties, std::vector<std::string> required) {
  return Json{
      {"properties", std::move(properties)}, {"required", std::move(required)}, {"type", "object"}};
}

Json string_array() { return Json{{"items", typed("string")}, {"type", "array"}}; }

const Json* argument(const Json& arguments, const char* name) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(name);
  return it == arguments.end() ? nullptr : &*it;
}

std::optional<std::size_t> listing_limit(const Json& arguments) {
  const Json* limit = argument(arguments, "limit");
  if (limit == nullptr) return kDefaultPageLimit;
  const bool whole =
      limit->is_number_integer() ||
      (limit->is_number_float() && limit->get<double>() == std::floor(limit->get<double>()));
  // A string is not read as a double, which would throw; it stays 0 and is refused. 5.0 gives 5,
  // while 5.5 and 501 give nothing.
  const double value = limit->is_number() ? limit->get<double>() : 0.0;
  if (!whole || value < 1 || value > static_cast<double>(kMaxPageLimit)) return std::nullopt;
  return static_cast<std::size_t>(value);
}

}  // namespace vantorell::mcp_tools
