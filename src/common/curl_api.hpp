// The libcurl binding, private to the HTTP layer (http.cpp, http_transfer.cpp, curl_api.cpp,
// tls_roots.cpp, proxy.cpp): the libcurl functions loaded with dlopen on first use, and the few
// OpenSSL functions (from the TLS library libcurl brings in) that build the root store every TLS
// connection of a client shares. curl/curl.h is included for types only.
#pragma once

#include "common/result.hpp"

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace tavrin::common {

// OpenSSL's types, opaque here: its headers are not needed for the few calls below.
struct SslCtx;
struct X509Store;
struct X509VerifyParam;
struct Bio;
struct OpensslStack;
// The leading members of OpenSSL's public X509_INFO, one parsed PEM block.
struct X509InfoHead {
    void* x509;
    void* crl;
};

// The OpenSSL functions the shared root store needs, resolved from libcurl's TLS library.
struct OpensslApi {
    Bio* (*bio_new_mem_buf)(const void*, int);
    int (*bio_free)(Bio*);
    OpensslStack* (*pem_x509_info_read_bio)(Bio*, OpensslStack*, void*, void*);
    int (*sk_num)(const OpensslStack*);
    void* (*sk_value)(const OpensslStack*, int);
    void (*sk_pop_free)(OpensslStack*, void (*)(void*));
    void (*x509_info_free)(void*);
    X509Store* (*store_new)();
    void (*store_free)(X509Store*);
    int (*store_up_ref)(X509Store*);
    int (*store_add_cert)(X509Store*, void*);
    int (*store_add_crl)(X509Store*, void*);
    int (*store_set_flags)(X509Store*, unsigned long);
    X509VerifyParam* (*store_get0_param)(X509Store*);
    unsigned long (*param_get_flags)(const X509VerifyParam*);
    X509Store* (*ctx_get_cert_store)(const SslCtx*);
    void (*ctx_set_cert_store)(SslCtx*, X509Store*);
    void (*err_clear_error)();
};

// The libcurl functions the HTTP layer calls, resolved from the shared library at run time.
struct CurlApi {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_setopt) multi_setopt;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_socket_action) multi_socket_action;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_strerror) multi_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_strerror) url_strerror;
    decltype(&::curl_free) free;
    decltype(&::curl_version_info) version_info;
    const OpensslApi* openssl; // nothing when libcurl's TLS library is not OpenSSL
};

// The names libcurl's shared library goes by on this system, tried in order (Linux and the BSDs
// version it, Termux ships the plain name, macOS its own); errors name the first.
#if defined(__APPLE__)
inline constexpr const char* kCurlLibraryNames[] = {"libcurl.4.dylib", "libcurl.dylib"};
#elif defined(__ANDROID__)
inline constexpr const char* kCurlLibraryNames[] = {"libcurl.so", "libcurl.so.4"};
#else
inline constexpr const char* kCurlLibraryNames[] = {"libcurl.so.4", "libcurl.so"};
#endif

// Loads libcurl once per process; the table (or the reason it failed) is kept for later calls.
Result<const CurlApi*, std::string> load_curl();

// Looks the OpenSSL functions up among libcurl's dependencies; nothing when one is missing (a
// libcurl built on another TLS library): connections then get the roots the ordinary way.
const OpensslApi* resolve_openssl(void* curl_library);

// A store holding every certificate and revocation list of a PEM bundle, read the way libcurl
// reads an in-memory bundle; nothing when the bundle does not parse or holds neither, so that
// libcurl meets it itself and reports the fault in its own words.
X509Store* parse_root_store(const OpensslApi& ssl, const unsigned char* pem, std::size_t size);

// A URL taken apart by libcurl's parser.
struct ParsedUrl {
    std::string text; // normalised, as sent and shown
    std::string scheme;
    std::string host;
};

// Parses an absolute URL with any scheme; fails with libcurl's reason.
Result<ParsedUrl, std::string> parse_url(const CurlApi& api, const std::string& text);

// A proxy value as a URL libcurl will use: "http://" is assumed when it names no scheme.
Result<std::string, std::string> normalize_proxy(const CurlApi& api, const std::string& value);

} // namespace tavrin::common
