// The catalogue's tool: the product search.

#include "mcp/mcp_tools.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "search/product.h"

namespace vantorell::mcp_tools {
namespace {

constexpr std::uint64_t kDefaultSearchLimit = 10;

constexpr std::array<ToolArgument, 4> kSearchArguments{{
    {"limit", ArgumentType::count, "Maximum number of results to return (default 10)", false},
    {"offset", ArgumentType::count,
     "Ranked results to skip, 0 to 10000; when given, the answer also holds \"total\", how many "
     "products matched",
     false, true},
    {"prefix", ArgumentType::boolean,
     "Match the query's last word also as the start of a longer word, as while typing", false,
     true},
    {"query", ArgumentType::string, "Search keyword or typo string", true},
}};

Json search_output_schema() {
  Json hit = object_schema({{"is_typo_match", typed("boolean")},
                            {"product", typed("object")},
                            {"score", typed("number")}},
                           {"is_typo_match", "product", "score"});
  return object_schema(
      {{"results", {{"items", std::move(hit)}, {"type", "array"}}}, {"total", typed("integer")}},
      {"results"});
}

// Before argument checking, only a non-negative integer is a limit: agents often send 5.0 or
// "5", which fall back. Checked arguments have passed the schema, where 5.0 is an integer.
std::uint64_t search_limit(const Json& arguments, bool checked) {
  const Json* limit = argument(arguments, "limit");
  if (limit == nullptr) return kDefaultSearchLimit;
  if (limit->is_number_unsigned()) return limit->get<std::uint64_t>();
  if (limit->is_number_integer() && limit->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(limit->get<std::int64_t>());
  }
  if (checked && limit->is_number_float()) {
    // Far beyond any catalogue; keeps the conversion defined.
    return static_cast<std::uint64_t>(std::min(limit->get<double>(), 1e15));
  }
  return kDefaultSearchLimit;
}

constexpr std::uint64_t kMaxSearchOffset = 10'000;

// The search's slice and prefix flag, or what is wrong with them. Only the revisions with tool
// metadata offer them; an older session's answers stay as they always were.
struct SearchArguments {
  SearchRequest request;
  bool paged = false;  // an offset was given: the answer tells the total
  std::string fault;
};

SearchArguments search_arguments(const Json& arguments, const McpRevisionTraits& traits) {
  SearchArguments out;
  out.request.limit = static_cast<std::size_t>(search_limit(arguments, traits.checks_arguments));
  if (!traits.tool_metadata) return out;
  if (const Json* offset = argument(arguments, "offset")) {
    const bool whole = offset->is_number_unsigned() ||
                       (offset->is_number_integer() && offset->get<std::int64_t>() >= 0) ||
                       (offset->is_number_float() && offset->get<double>() >= 0 &&
                        offset->get<double>() == std::floor(offset->get<double>()));
    if (!whole || offset->get<double>() > static_cast<double>(kMaxSearchOffset)) {
      out.fault = "argument \"offset\" must be an integer from 0 to 10000";
      return out;
    }
    out.request.offset = static_cast<std::size_t>(offset->get<double>());
    out.paged = true;
  }
  if (const Json* prefix = argument(arguments, "prefix")) {
    if (!prefix->is_boolean()) {
      out.fault = "argument \"prefix\" must be true or false";
      return out;
    }
    out.request.prefix = prefix->get<bool>();
  }
  return out;
}

std::string search_range_fault(const Json& arguments, const McpRevisionTraits& traits) {
  return search_arguments(arguments, traits).fault;
}

StoreResult<ValueWriter> run_search(SuiteEngine& engine, const Json& arguments,
                                    const McpRevisionTraits& traits, McpStore) {
  if (std::optional<std::string> unready = engine.catalogue().unready()) {
    return StoreFailure{std::move(*unready)};
  }
  const Json* query = argument(arguments, "query");
  const std::string text = query != nullptr && query->is_string() ? query->get<std::string>() : "";
  const SearchArguments asked = search_arguments(arguments, traits);
  SearchPage page =
      engine.catalogue().search_page(text, asked.request, SearchCounting::not_counted);
  // A structured result must be an object: the hits are wrapped where one is given. With
  // an offset the answer tells how many matched, as the dashboard's paged search does.
  return ValueWriter(
      [page = std::move(page), paged = asked.paged, wrap = traits.tool_metadata](JsonWriter& out) {
        const auto hits = [&] {
          out.begin_array();
          for (const SearchHit& hit : page.hits) write_search_hit(out, hit);
          out.end_array();
        };
        const auto total = [&] { out.member("total", static_cast<std::uint64_t>(page.total)); };
        if (wrap) {
          out.begin_object();
          out.key("results");
          hits();
          if (paged) total();
          out.end_object();
        } else if (paged) {
          out.begin_object();
          total();
          out.key("hits");
          hits();
          out.end_object();
        } else {
          hits();
        }
      });
}

}  // namespace

constinit const ToolDefinition kSearchTool{
    .name = "shopify_search_products",
    .title = "Search products",
    .description =
        "Execute sub-2ms typo-tolerant inverted index search across the store product catalog.",
    .arguments = kSearchArguments,
    .effect = ToolEffect::read_only,
    .output_schema = search_output_schema,
    .range_fault = search_range_fault,
    .run = run_search};

}  // namespace vantorell::mcp_tools
