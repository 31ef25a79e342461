// A client of the WhatsApp Cloud API (Meta's Graph API): one template message sent per call,
// POST {base}/{phone-number-id}/messages with the token as a bearer. Blocking, on libcurl (TLS
// verified, timeouts): only the engine's sender calls it, never a request handler.
#pragma once

#include <string>

#include "json/json_writer.h"

namespace vantorell {

// The Graph API version every request names.
inline constexpr const char* kGraphApiBase = "https://graph.facebook.com/v23.0";

// The token comes from VANTORELL_WHATSAPP_TOKEN; it is sent to `base` only and never printed.
struct WhatsAppCloudSettings {
  std::string base = kGraphApiBase;  // an http:// one only for a local fake
  std::string phone_number_id;
  std::string token;
  long timeout_seconds = 30;
};

// What became of one message.
struct WhatsAppSendResult {
  enum class Outcome {
    // Meta took it: `message_id` is its wamid.
    sent,
    // Meta refused it for now (HTTP 429, its throughput limit 130429, the pair limit 131056),
    // or the request never left (no connection): it may be tried again.
    retry,
    // Meta refused it for good (`error` keeps its code and message), or the request left and no
    // answer came: it may have been sent, so it is not tried again.
    failed,
  };
  Outcome outcome = Outcome::failed;
  std::string message_id;
  std::string error;
};

class WhatsAppCloud {
 public:
  explicit WhatsAppCloud(WhatsAppCloudSettings settings) : settings_(std::move(settings)) {}

  // POSTs `body` (see template_message_body) and reads Meta's answer.
  WhatsAppSendResult send(const Json& body) const;

  const WhatsAppCloudSettings& settings() const { return settings_; }

 private:
  WhatsAppCloudSettings settings_;
};

}  // namespace vantorell
