/*
 * Opens libcurl at run time and fills a table of function pointers, once per process; later
 * callers get the same pointer, or the same nullptr.
 */
#include "outside/curl_library.h"

#include <dlfcn.h>

#include <optional>
#include <type_traits>

namespace vantorell {

const CurlLibrary* curl_library() {
  // A local static is initialised once even when threads race here, which keeps global_init to a
  // single call; a failure is remembered and not retried.
  static const std::optional<CurlLibrary> loaded = []() -> std::optional<CurlLibrary> {
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return std::nullopt;
    CurlLibrary c;
    // dlsym checks no signature, so each name must belong to the member it fills.
    const auto load = [&](auto& function, const char* name) {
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

}  // namespace vantorell
