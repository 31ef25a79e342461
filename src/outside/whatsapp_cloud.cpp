/*
 * Posts one message body per call and reduces the HTTP exchange to an outcome the caller can act
 * on: sent, retry or failed. The send path builds a request on a fresh curl handle, performs it,
 * then sorts what came back: a transport error by whether any bytes had left, a status other than
 * 200 by Meta's error object, and a 200 by whether it names a message id. Wherever the message may
 * already have been accepted the outcome is failed rather than retry, so that a buyer is not
 * messaged twice.
 */
#include "outside/whatsapp_cloud.h"

#include <memory>

#include "json/json_reader.h"
#include "outside/curl_library.h"

namespace vantorell {
namespace {

// Meta's answers are a few hundred bytes; a larger one is not read.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

WhatsAppSendResult result(WhatsAppSendResult::Outcome outcome, std::string error) {
  return {.outcome = outcome, .message_id = {}, .error = std::move(error)};
}

// Meta's error object: {"error":{"message","type","code","error_data":{"details"},...}}.
WhatsAppSendResult refused(long status, const Json& answer) {
  // Each field is read only when present with the expected type, so a null or oddly shaped answer
  // still yields a message from the status alone. Zero stands for no code given.
  long long code = 0;
  std::string message;
  if (answer.is_object() && answer.contains("error") && answer["error"].is_object()) {
    const Json& error = answer["error"];
    if (error.contains("code") && error["code"].is_number_integer()) {
      code = error["code"].get<long long>();
    }
    if (error.contains("message") && error["message"].is_string()) {
      message = error["message"].get<std::string>();
    }
    if (error.contains("error_data") && error["error_data"].is_object() &&
        error["error_data"].contains("details") && error["error_data"]["details"].is_string()) {
      message += (message.empty() ? "" : ": ") + error["error_data"]["details"].get<std::string>();
    }
  }
  // HTTP 400 with code 100, message "Bad" and details "no name" reads "WhatsApp Cloud API: HTTP
  // 400, error 100: Bad: no name".
  std::string why = "WhatsApp Cloud API: HTTP " + std::to_string(status);
  if (code != 0) why += ", error " + std::to_string(code);
  if (!message.empty()) why += ": " + message;
  // Throughput (130429) and the business-to-buyer pair limit (131056) pass; so does a 429.
  const bool later = status == 429 || code == 130429 || code == 131056;
  return result(later ? WhatsAppSendResult::Outcome::retry : WhatsAppSendResult::Outcome::failed,
                std::move(why));
}

}  // namespace

WhatsAppSendResult WhatsAppCloud::send(const Json& body) const {
  const CurlLibrary* lib = curl_library();
  // Nothing has been sent yet here or at the next check, so a retry cannot duplicate a message.
  if (lib == nullptr) return result(WhatsAppSendResult::Outcome::retry, kCurlMissing);
  const std::unique_ptr<CURL, void (*)(CURL*)> curl(lib->easy_init(), lib->easy_cleanup);
  if (!curl) return result(WhatsAppSendResult::Outcome::retry, "libcurl could not start");
  curl_slist* headers = nullptr;
  headers = lib->slist_append(headers, "Content-Type: application/json");
  headers = lib->slist_append(headers, ("Authorization: Bearer " + settings_.token).c_str());
  // An empty Expect header stops libcurl from adding "Expect: 100-continue" and waiting for the
  // interim answer.
  headers = lib->slist_append(headers, "Expect:");
  // libcurl keeps only a pointer to this list, so it must outlive the transfer.
  const std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers,
                                                                       lib->slist_free_all);
  std::string base = settings_.base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/" + settings_.phone_number_id + "/messages";
  // CURLOPT_POSTFIELDS does not copy the bytes: this string must stay alive and unchanged until
  // easy_perform returns.
  const std::string text = body.dump();
  TextAnswer sink{.text = {}, .limit = kMaxAnswerBytes, .too_long = false};
  CURL* h = curl.get();
  set_guarded_transfer(*lib, h, url, 10L, settings_.timeout_seconds, sink);
  lib->easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  lib->easy_setopt(h, CURLOPT_POSTFIELDS, text.data());
  lib->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  const CURLcode code = lib->easy_perform(h);
  long status = 0;
  lib->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // An answer cut off for its length also ends in a curl error, but Meta did answer, so it is
  // judged by its status below.
  if (code != CURLE_OK && !sink.too_long) {
    long request_bytes = 0;
    lib->easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_bytes);
    const std::string why = std::string("WhatsApp Cloud API: ") + lib->easy_strerror(code);
    // Only a request that never left is safe to send again: once Meta may have it, a second
    // try could reach the buyer twice.
    if (request_bytes == 0) return result(WhatsAppSendResult::Outcome::retry, why);
    return result(WhatsAppSendResult::Outcome::failed,
                  why + " after the request was sent (not tried again: it may have arrived)");
  }
  JsonResult<Json> parsed = read_json(sink.text);
  // An unreadable answer becomes a null Json, which fails the shape checks below instead of
  // throwing.
  const Json answer = parsed ? parsed.value() : Json();
  if (status != 200) return refused(status, answer);
  if (answer.is_object() && answer.contains("messages") && answer["messages"].is_array() &&
      !answer["messages"].empty() && answer["messages"][0].is_object() &&
      answer["messages"][0].contains("id") && answer["messages"][0]["id"].is_string()) {
    return {.outcome = WhatsAppSendResult::Outcome::sent,
            .message_id = answer["messages"][0]["id"].get<std::string>(),
            .error = {}};
  }
  return result(WhatsAppSendResult::Outcome::failed,
                "WhatsApp Cloud API: HTTP 200 without a message id");
}

}  // namespace vantorell
