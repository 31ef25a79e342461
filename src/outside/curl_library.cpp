/*
 * Opens libcurl at run time and gives clients a table of its functions, plus one common way to set
 * up a transfer. A client asks curl_library() for the table, checks it for nullptr, makes an easy
 * handle and passes it to set_guarded_transfer, which has keep_text_answer collect the body in the
 * client's TextAnswer. After the transfer `too_long` has to be looked at as well as curl's code,
 * because curl reports a refused body only as a failed write.
 */
#include "outside/curl_library.h"

#include <dlfcn.h>

#include <optional>
#include <type_traits>

namespace vantorell {

const CurlLibrary* curl_library() {
  // The static is initialised by the first caller while other threads wait. A failure is kept too,
  // so a library installed later is found only by a new process.
  static const std::optional<CurlLibrary> loaded = []() -> std::optional<CurlLibrary> {
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return std::nullopt;
    CurlLibrary c;
    const auto load = [&](auto& function, const char* name) {
      // The cast takes its type from the member passed in, and dlsym knows nothing of types, so
      // each member must be paired with the name of the matching function.
      function =
          reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
      return function != nullptr;
    };
    if (!load(c.global_init, "curl_global_init") || !load(c.easy_init, "curl_easy_init") ||
        !load(c.easy_cleanup, "curl_easy_cleanup") || !load(c.easy_setopt, "curl_easy_setopt") ||
        !load(c.easy_perform, "curl_easy_perform") || !load(c.easy_getinfo, "curl_easy_getinfo") ||
        !load(c.easy_strerror, "curl_easy_strerror") ||
        !load(c.slist_append, "curl_slist_append") ||
        !load(c.slist_free_all, "curl_slist_free_all")) {
      return std::nullopt;
    }
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::nullopt;
    return c;
  }();
  return loaded ? &*loaded : nullptr;
}

std::size_t keep_text_answer(char* data, std::size_t size, std::size_t count, void* answer) {
  auto* kept = static_cast<TextAnswer*>(answer);
  const std::size_t n = size * count;
  // Checked before appending, so a piece is kept whole or not at all: with a limit of 10 and 8
  // bytes held, 2 more fit, while 3 more are refused.
  if (kept->text.size() + n > kept->limit) {
    kept->too_long = true;
    return 0;  // ends the transfer
  }
  kept->text.append(data, n);
  return n;
}

void set_guarded_transfer(const CurlLibrary& lib, CURL* handle, const std::string& url,
                          long connect_timeout_seconds, long timeout_seconds,
                          TextAnswer& answer) {
  lib.easy_setopt(handle, CURLOPT_URL, url.c_str());
  lib.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // Numeric options are written as long (1L) because easy_setopt is variadic and reads a long, and
  // a plain int would not be converted.
  lib.easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  lib.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  lib.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds);
  lib.easy_setopt(handle, CURLOPT_TIMEOUT, timeout_seconds);
  lib.easy_setopt(handle, CURLOPT_WRITEFUNCTION, keep_text_answer);
  lib.easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
}

}  // namespace vantorell
