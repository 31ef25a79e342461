// libcurl, loaded on first use rather than linked: its thirty-odd shared libraries would cost
// every console command about 50 ms at start, and only the clients of outside services (an
// s3:// vault, Shopify's Admin API) need them. Every client takes its functions from here.
#pragma once

#include <curl/curl.h>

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

// The error line of a missing library, the same for every client.
inline constexpr const char* kCurlMissing =
    "libcurl (libcurl.so.4, Debian package libcurl4) cannot be loaded";

}  // namespace vantorell
