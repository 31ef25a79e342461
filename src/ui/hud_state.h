// What the HUD keeps beside the engine for as long as it serves: the store's webhook secret
// and its page's token.
#pragma once

#include <optional>
#include <string>
#include <string_view>


namespace vantorell {

class HudState {
 public:
  // An empty secret counts as none: HMAC with an empty key would let anyone sign. The page
  // token is fresh and random for every state.
  explicit HudState(std::optional<std::string> webhook_secret = std::nullopt);

  HudState(const HudState&) = delete;
  HudState& operator=(const HudState&) = delete;

  // Set: every webhook POST must be signed, or come from the dashboard page itself.
  const std::optional<std::string>& webhook_secret() const { return webhook_secret_; }
  // The proof that a request comes from this process's own page: written into the page,
  // which sends it back with its webhook tester (kPageTokenHeader). 32 hexadecimal digits.
  const std::string& page_token() const { return page_token_; }
  // Whether `sent` is the page token; takes the same time wherever the texts differ.
  bool is_page_token(std::string_view sent) const;

 private:
  const std::optional<std::string> webhook_secret_;
  const std::string page_token_;
};

// The header the dashboard page sends its token in.
inline constexpr std::string_view kPageTokenHeader = "X-Vantorell-Page-Token";

// SHOPIFY_WEBHOOK_SECRET, or nothing when it is not set or empty.
std::optional<std::string> webhook_secret_from_environment();

}  // namespace vantorell
