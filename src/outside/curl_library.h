// libcurl, loaded on first use rather than linked: its thirty-odd shared libraries would cost
// every console command about 50 ms at start, and only the clients of outside services (an
// s3:// vault, Shopify's Admin API, WhatsApp's Cloud API) need them. Every client takes its
// functions and its guarded transfer from here.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantorell {

struct CurlLibrary {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
};

// The loaded library (libcurl.so.4, initialised once, thread-safe), or nullptr when it is
// missing or cannot start.
const CurlLibrary* curl_library();

// A response body kept as text, at most `limit` bytes: a longer one ends the transfer.
struct TextAnswer {
  std::string text;
  std::uint64_t limit = 0;
  bool too_long = false;
};

// CURLOPT_WRITEFUNCTION for a TextAnswer given as CURLOPT_WRITEDATA.
std::size_t keep_text_answer(char* data, std::size_t size, std::size_t count, void* answer);

// The options every client's transfer takes: the URL, http and https only, the peer's
// certificate and name verified, no redirect (it would carry a token to wherever it points),
// no signals (the clients run on worker threads), the two timeouts, and the body into
// `answer`, which must outlive the transfer.
void set_guarded_transfer(const CurlLibrary& lib, CURL* handle, const std::string& url,
                          long connect_timeout_seconds, long timeout_seconds,
                          TextAnswer& answer);

// The error line of a missing library, the same for every client.
inline constexpr const char* kCurlMissing =
    "libcurl (libcurl.so.4, Debian package libcurl4) cannot be loaded";

}  // namespace vantorell
