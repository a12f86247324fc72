// libcurl, loaded with dlopen on first use, so that subcommands that never speak HTTP do not pay
// for loading it and its dependencies.
#include "common/curl_api.hpp"

#include <dlfcn.h>

#include <type_traits>

namespace tavrin::common {

// Loads libcurl once per process; the table (or the reason it failed) is kept for later calls.
Result<const CurlApi*, std::string> load_curl() {
    static const Result<const CurlApi*, std::string> loaded =
        []() -> Result<const CurlApi*, std::string> {
        // Lazy binding: of the thousands of functions libcurl and its TLS, HTTP/2, IDN and
        // compression libraries import, a run calls few (the libraries marked to bind at load
        // are bound at load all the same).
        void* lib = nullptr;
        const char* loaded_name = kCurlLibraryNames[0];
        std::string why;
        for (const char* name : kCurlLibraryNames) {
            lib = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
            if (lib != nullptr) {
                loaded_name = name;
                break;
            }
            // The first name's failure is the one to show: the others are other systems' names.
            if (why.empty()) {
                const char* error = ::dlerror();
                why = error != nullptr ? error : std::string(name) + ": cannot be loaded";
            }
        }
        if (lib == nullptr) {
            return unexpected(why);
        }
        static CurlApi api{};
        std::string missing;
        const auto resolve = [&](auto& slot, const char* name) {
            void* symbol = ::dlsym(lib, name);
            if (symbol == nullptr) {
                missing = name;
            }
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
        };
        resolve(api.global_init, "curl_global_init");
        resolve(api.easy_init, "curl_easy_init");
        resolve(api.easy_cleanup, "curl_easy_cleanup");
        resolve(api.easy_setopt, "curl_easy_setopt");
        resolve(api.easy_getinfo, "curl_easy_getinfo");
        resolve(api.easy_strerror, "curl_easy_strerror");
        resolve(api.multi_init, "curl_multi_init");
        resolve(api.multi_cleanup, "curl_multi_cleanup");
        resolve(api.multi_setopt, "curl_multi_setopt");
        resolve(api.multi_add_handle, "curl_multi_add_handle");
        resolve(api.multi_remove_handle, "curl_multi_remove_handle");
        resolve(api.multi_socket_action, "curl_multi_socket_action");
        resolve(api.multi_info_read, "curl_multi_info_read");
        resolve(api.multi_strerror, "curl_multi_strerror");
        resolve(api.slist_append, "curl_slist_append");
        resolve(api.slist_free_all, "curl_slist_free_all");
        resolve(api.url, "curl_url");
        resolve(api.url_cleanup, "curl_url_cleanup");
        resolve(api.url_set, "curl_url_set");
        resolve(api.url_get, "curl_url_get");
        resolve(api.url_strerror, "curl_url_strerror");
        resolve(api.free, "curl_free");
        resolve(api.version_info, "curl_version_info");
        if (!missing.empty()) {
            return unexpected(std::string(loaded_name) + " lacks the function " + missing);
        }
        api.openssl = resolve_openssl(lib);
        if (const auto rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
            return unexpected(std::string("libcurl initialisation failed: ") +
                              api.easy_strerror(rc));
        }
        return &api;
    }();
    return loaded;
}

} // namespace tavrin::common
