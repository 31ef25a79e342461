/*
 * Sends GraphQL requests to Shopify's Admin API and turns each outcome into a value or a
 * ShopifyFault. The four operations go through graphql(), which posts by perform() and judges the
 * transfer, the HTTP status, the JSON and the top-level errors in that order; what is left for an
 * operation is to read its own part of `data`. A bulk export takes several calls: run_bulk_query
 * starts it, current_bulk_operation tells its status and later its URL, and download fetches the
 * result. Each request has its own Sink, so calls share no answer state.
 */
#include "outside/shopify_admin.h"

#include <cstdlib>
#include <memory>
#include <string_view>

#include "json/json_reader.h"
#include "outside/curl_library.h"

namespace vantorell {
namespace {

// A GraphQL answer is small (the product set's echo, an operation's status); a larger one is
// not trusted.
constexpr std::uint64_t kMaxAnswerBytes = 4 << 20;
// How many of Shopify's error messages a fault names.
constexpr std::size_t kMessagesNamed = 5;

// What curl's callbacks fill during one request: keep_text_answer gets `answer`, on_header the
// whole Sink. It must outlive perform(). `retry_after` stays empty when the header is missing or
// its value is not usable.
struct Sink {
  TextAnswer answer{.text = {}, .limit = kMaxAnswerBytes, .too_long = false};
  std::optional<double> retry_after;
};

// Only Retry-After is read; the header's value is Shopify's wait in seconds ("2.0").
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // curl passes the line by length, without a closing zero, so it is viewed with its size here and
  // copied into a string before strtod reads it.
  const std::string_view line(data, n);
  constexpr std::string_view kName = "retry-after:";
  if (line.size() > kName.size()) {
    bool same = true;
    for (std::size_t i = 0; i < kName.size() && same; ++i) {
      const char c = line[i];
      // Header names ignore case, and HTTP/2 sends them in lower case, so ASCII capitals are
      // lowered before comparing.
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kName[i];
    }
    if (same) {
      const std::string value(line.substr(kName.size()));
      char* end = nullptr;
      const double seconds = std::strtod(value.c_str(), &end);
      // For " 2.0" and a line end, strtod skips the space, stops at the line end and gives 2. A
      // value in date form moves `end` nowhere and is ignored; the range keeps out negatives, NaN
      // and waits of a day or more.
      if (end != value.c_str() && seconds >= 0 && seconds < 86400) sink->retry_after = seconds;
    }
  }
  // Any other count would make curl abort the transfer, so a header that is not used or not
  // readable is still reported as taken.
  return n;
}

// An empty `error` means only that the transfer completed; the status may still be 404 or 500,
// which the callers check. The status is 0 when no response came.
struct Answer {
  long status = 0;
  std::string error;  // a transfer that did not complete
};

// One request: a POST of `body` with the token when `body` is given, else a GET without it.
Answer perform(const std::string& url, const std::string* token, const std::string* body,
               long timeout_seconds, Sink& sink) {
  const CurlLibrary* lib = curl_library();
  if (lib == nullptr) return {0, kCurlMissing};
  const std::unique_ptr<CURL, void (*)(CURL*)> curl(lib->easy_init(), lib->easy_cleanup);
  if (!curl) return {0, "libcurl could not start"};
  curl_slist* headers = nullptr;
  if (body != nullptr) {
    headers = lib->slist_append(headers, "Content-Type: application/json");
    headers = lib->slist_append(headers, "Accept: application/json");
    if (token != nullptr) {
      // slist_append copies its string, so the temporary that holds the token may go at the end of
      // this statement.
      headers = lib->slist_append(headers, ("X-Shopify-Access-Token: " + *token).c_str());
    }
    // A name without a value removes the header curl would add itself: "Expect: 100-continue" can
    // make a larger POST wait for the server before its body is sent.
    headers = lib->slist_append(headers, "Expect:");
  }
  // curl keeps only a pointer to the list, so its owner has to live past easy_perform. It also
  // frees the list however the function is left.
  const std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers,
                                                                       lib->slist_free_all);
  CURL* h = curl.get();
  set_guarded_transfer(*lib, h, url, 15L, timeout_seconds, sink.answer);
  lib->easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  lib->easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  if (headers != nullptr) lib->easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  if (body != nullptr) {
    // Setting POSTFIELDS turns the request into a POST. curl does not copy the body, so the
    // caller's string must stay unchanged until the transfer ends; the size is given so that curl
    // need not look for a closing zero.
    lib->easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    lib->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  const CURLcode code = lib->easy_perform(h);
  Answer answer;
  lib->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  // Tested before the curl code, because an oversized body also ends in a curl error, and that
  // text would speak of a failed write rather than of the limit.
  if (sink.answer.too_long) {
    answer.error = "the answer is longer than " + std::to_string(sink.answer.limit) + " bytes";
  } else if (code != CURLE_OK) {
    answer.error = lib->easy_strerror(code);
  }
  return answer;
}

// A missing member, a null and a value of another type all give an empty string, so callers need a
// single test for "not there".
std::string text_member(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Shopify's `errors`: a list of {message, extensions: {code}}, or (for a refused token or
// path) a plain string. Their messages joined, and whether one says THROTTLED.
std::string errors_text(const Json& errors, bool& throttled) {
  if (errors.is_string()) return errors.get<std::string>();
  // Any other shape is quoted as JSON, so the fault still shows what came.
  if (!errors.is_array()) return errors.dump();
  std::string out;
  std::size_t named = 0;
  for (const Json& error : errors) {
    const std::string code = error.is_object() && error.contains("extensions")
                                 ? text_member(error["extensions"], "code")
                                 : std::string();
    if (code == "THROTTLED") throttled = true;
    // Five messages are named; a sixth error adds "; …" and ends the loop. The code is read before
    // this cut, so a THROTTLED in sixth place still counts.
    if (named++ == kMessagesNamed) {
      out += "; …";
      break;
    }
    if (!out.empty()) out += "; ";
    const std::string message = text_member(error, "message");
    out += message.empty() ? error.dump() : message;
    if (!code.empty()) out += " (" + code + ")";
  }
  // An empty list still gives a text, which makes graphql() treat the mere presence of such an
  // `errors` list as a fault.
  return out.empty() ? "no message" : out;
}

// An operation's userErrors, "field: message (CODE)" joined; empty when there are none.
std::string user_errors_text(const Json& payload) {
  // Callers go on when the result is empty, and a payload that is null or lacks the list gives
  // that too. They therefore check afterwards that the expected object is really there.
  if (!payload.is_object()) return {};
  const auto errors = payload.find("userErrors");
  if (errors == payload.end() || !errors->is_array() || errors->empty()) return {};
  std::string out;
  std::size_t named = 0;
  for (const Json& error : *errors) {
    if (named++ == kMessagesNamed) {
      out += "; …";
      break;
    }
    if (!out.empty()) out += "; ";
    if (error.is_object() && error.contains("field") && error["field"].is_array()) {
      // The path comes as a list: ["input", "variants", "0"] becomes "input.variants.0: " in front
      // of the message. Parts that are not strings are written as JSON.
      std::string field;
      for (const Json& part : error["field"]) {
        if (!field.empty()) field += ".";
        field += part.is_string() ? part.get<std::string>() : part.dump();
      }
      if (!field.empty()) out += field + ": ";
    }
    const std::string message = text_member(error, "message");
    out += message.empty() ? error.dump() : message;
    const std::string code = text_member(error, "code");
    if (!code.empty()) out += " (" + code + ")";
  }
  return out;
}

// For faults that are not throttling, so a caller finds no wait to keep. graphql() builds its
// ShopifyFault itself where `throttled` or Retry-After may be set.
ShopifyFault fault(std::string why) {
  return ShopifyFault{.why = std::move(why), .throttled = false, .retry_after_seconds = {}};
}

// Gives nothing unless both id and status are present. The URL and error code may be empty, as
// Shopify sends null for them while they do not apply.
std::optional<BulkOperation> bulk_operation_of(const Json& node) {
  if (!node.is_object()) return std::nullopt;
  BulkOperation op;
  op.id = text_member(node, "id");
  op.status = text_member(node, "status");
  op.error_code = text_member(node, "errorCode");
  op.url = text_member(node, "url");
  if (const auto count = node.find("objectCount"); count != node.end()) {
    // UnsignedInt64 comes as a string.
    if (count->is_string()) {
      op.object_count = std::strtoull(count->get<std::string>().c_str(), nullptr, 10);
    } else if (count->is_number_unsigned()) {
      op.object_count = count->get<std::uint64_t>();
    }
  }
  if (op.id.empty() || op.status.empty()) return std::nullopt;
  return op;
}

// The bulk query travels as the variable $query, not pasted into this text, so its quotes and line
// breaks need no GraphQL escaping. The fields asked for are those bulk_operation_of reads, so the
// two change together.
constexpr std::string_view kRunBulkQuery = R"(mutation RunBulkQuery($query: String!) {
  bulkOperationRunQuery(query: $query) {
    bulkOperation { id status errorCode url objectCount }
    userErrors { field message code }
  }
})";

constexpr std::string_view kCurrentBulkOperation = R"(query CurrentBulkOperation {
  currentBulkOperation(type: QUERY) { id status errorCode url objectCount }
})";

// `synchronous: true` makes Shopify finish the work before it answers, so the product's id is
// there for product_set to return. The identifier may be null; the input may not.
constexpr std::string_view kProductSet =
    R"(mutation ProductSet($identifier: ProductSetIdentifiers, $input: ProductSetInput!) {
  productSet(identifier: $identifier, input: $input, synchronous: true) {
    product { id handle }
    userErrors { field message code }
  }
})";

constexpr std::string_view kDiscountCodeBasicCreate =
    R"(mutation DiscountCodeBasicCreate($basicCodeDiscount: DiscountCodeBasicInput!) {
  discountCodeBasicCreate(basicCodeDiscount: $basicCodeDiscount) {
    codeDiscountNode { id }
    userErrors { field message code }
  }
})";

}  // namespace

// Shopify takes the percentage as a fraction: 15 becomes 0.15. Dividing by 100.0 matters, as
// integer division would give 0 for anything below 100. The code can be used once in all, and
// neither the percentage nor the two times are checked here.
Json recovery_discount_input(std::string_view code, int percent, std::string_view starts_at,
                             std::string_view ends_at) {
  return Json{
      {"title", "Recovery " + std::string(code)},
      {"code", std::string(code)},
      {"startsAt", std::string(starts_at)},
      {"endsAt", std::string(ends_at)},
      {"usageLimit", 1},
      {"appliesOncePerCustomer", true},
      {"customerSelection", {{"all", true}}},
      {"customerGets", {{"value", {{"percentage", percent / 100.0}}}, {"items", {{"all", true}}}}}};
}

// The domain goes in as it is, so it must be a bare host such as "a.myshopify.com", without a
// scheme or a slash.
std::string default_shopify_admin_url(std::string_view shop_domain) {
  return "https://" + std::string(shop_domain) + "/admin/api/" +
         std::string(kShopifyAdminApiVersion) + "/graphql.json";
}

// Returns the `data` object alone. GraphQL may send partial data along with errors; that counts as
// a fault here, and the partial data is dropped.
ShopifyResult<Json> ShopifyAdmin::graphql(std::string_view query, const Json& variables) const {
  Json request = Json::object();
  request["query"] = std::string(query);
  request["variables"] = variables;
  const std::string body = request.dump();
  Sink sink;
  const Answer a =
      perform(settings_.endpoint, &settings_.token, &body, settings_.timeout_seconds, sink);
  if (!a.error.empty()) return fault("Shopify Admin API: " + a.error);
  // Parsed before the status is judged, because a refusal may carry its reason in `errors`. A body
  // that does not parse is no fault yet: an HTTP error page is reported by its status below.
  JsonResult<Json> parsed = read_json(sink.answer.text);
  // Throttling shows in two ways: as HTTP 429, or as a THROTTLED code in an answer with status
  // 200. errors_text only ever sets the flag, so a 429 is not undone.
  bool throttled = a.status == 429;
  std::string said;
  if (parsed && parsed.value().is_object() && parsed.value().contains("errors")) {
    said = errors_text(parsed.value()["errors"], throttled);
  }
  if (a.status != 200) {
    std::string why = "Shopify Admin API: HTTP " + std::to_string(a.status);
    if (a.status == 429) {
      why += " (throttled";
      // With "Retry-After: 2.0" the text reads "HTTP 429 (throttled; Retry-After 2.0 s)".
      if (sink.retry_after) why += "; Retry-After " + Json(*sink.retry_after).dump() + " s";
      why += ")";
    }
    if (!said.empty()) why += ": " + said;
    return ShopifyFault{
        .why = std::move(why), .throttled = throttled, .retry_after_seconds = sink.retry_after};
  }
  if (!parsed || !parsed.value().is_object()) {
    return fault("Shopify Admin API: the answer is not a JSON object");
  }
  if (!said.empty()) {
    return ShopifyFault{.why = "Shopify Admin API: " + said,
                        .throttled = throttled,
                        .retry_after_seconds = sink.retry_after};
  }
  const auto data = parsed.value().find("data");
  if (data == parsed.value().end() || !data->is_object()) {
    return fault("Shopify Admin API: the answer has no data");
  }
  // Moved out of the parsed answer, which ends here anyway, to spare a copy of the tree.
  return std::move(*data);
}

ShopifyResult<BulkOperation> ShopifyAdmin::run_bulk_query(std::string_view bulk_query) const {
  ShopifyResult<Json> data = graphql(kRunBulkQuery, Json{{"query", std::string(bulk_query)}});
  if (!data) return data.fault();
  // graphql() has returned an object, so a missing name reads as null here, and the checks below
  // turn that into a fault.
  const Json& payload = data.value()["bulkOperationRunQuery"];
  if (const std::string errors = user_errors_text(payload); !errors.empty()) {
    return fault("bulkOperationRunQuery: " + errors);
  }
  // `payload` is const, and operator[] on a const object must not be given a missing key, hence
  // contains() first.
  std::optional<BulkOperation> op = payload.is_object() && payload.contains("bulkOperation")
                                        ? bulk_operation_of(payload["bulkOperation"])
                                        : std::nullopt;
  if (!op) return fault("bulkOperationRunQuery: the answer names no bulk operation");
  return std::move(*op);
}

// Shopify names the latest query operation, finished or not, so the caller compares its id with
// the one from run_bulk_query to know it is the same. When there is none the member is null, which
// is a fault here.
ShopifyResult<BulkOperation> ShopifyAdmin::current_bulk_operation() const {
  ShopifyResult<Json> data = graphql(kCurrentBulkOperation, Json::object());
  if (!data) return data.fault();
  std::optional<BulkOperation> op = bulk_operation_of(data.value()["currentBulkOperation"]);
  if (!op) return fault("currentBulkOperation: Shopify names no bulk operation");
  return std::move(*op);
}

ShopifyResult<std::string> ShopifyAdmin::download(const std::string& url,
                                                  std::uint64_t max_bytes) const {
  // An operation without a result has an empty URL, which is refused here too, before any request
  // is made.
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return fault("the bulk operation's result is not at an http(s) URL");
  }
  Sink sink;
  // Replaces the 4 MiB meant for GraphQL answers. The whole result is held in memory, so the
  // caller's limit also bounds that.
  sink.answer.limit = max_bytes;
  // No token is passed: the address comes from the answer and may be on another host, which must
  // not receive the shop's token. The null body makes this a GET.
  const Answer a = perform(url, nullptr, nullptr, settings_.download_timeout_seconds, sink);
  if (!a.error.empty()) return fault("the bulk operation's result: " + a.error);
  if (a.status != 200) {
    return fault("the bulk operation's result: HTTP " + std::to_string(a.status));
  }
  return std::move(sink.answer.text);
}

ShopifyResult<std::string> ShopifyAdmin::product_set(const Json& identifier,
                                                     const Json& input) const {
  ShopifyResult<Json> data =
      graphql(kProductSet, Json{{"identifier", identifier}, {"input", input}});
  if (!data) return data.fault();
  const Json& payload = data.value()["productSet"];
  if (const std::string errors = user_errors_text(payload); !errors.empty()) {
    return fault("productSet: " + errors);
  }
  const std::string id = payload.is_object() && payload.contains("product")
                             ? text_member(payload["product"], "id")
                             : std::string();
  // An answer without userErrors but with a null product ends here, so a returned id is not empty.
  if (id.empty()) return fault("productSet: the answer names no product");
  return id;
}

// Takes an input of the form recovery_discount_input builds, and returns the id of the discount's
// node, not the code that customers type.
ShopifyResult<std::string> ShopifyAdmin::discount_code_basic_create(const Json& input) const {
  ShopifyResult<Json> data = graphql(kDiscountCodeBasicCreate, Json{{"basicCodeDiscount", input}});
  if (!data) return data.fault();
  const Json& payload = data.value()["discountCodeBasicCreate"];
  if (const std::string errors = user_errors_text(payload); !errors.empty()) {
    return fault("discountCodeBasicCreate: " + errors);
  }
  const std::string id = payload.is_object() && payload.contains("codeDiscountNode")
                             ? text_member(payload["codeDiscountNode"], "id")
                             : std::string();
  if (id.empty()) return fault("discountCodeBasicCreate: the answer names no discount");
  return id;
}

}  // namespace vantorell
