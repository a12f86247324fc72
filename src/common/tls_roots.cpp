// The shared root store: the OpenSSL functions it needs, looked up in libcurl's TLS library, and
// the store parsed from a PEM bundle.
#include "common/curl_api.hpp"

#include <dlfcn.h>

#include <limits>

namespace tavrin::common {

// Looks the OpenSSL functions up among libcurl's dependencies; nothing when one is missing (a
// libcurl built on another TLS library): connections then get the roots the ordinary way.
const OpensslApi* resolve_openssl(void* curl_library) {
    static OpensslApi api{};
    bool complete = true;
    const auto resolve = [&](auto& slot, const char* name) {
        void* symbol = ::dlsym(curl_library, name);
        complete = complete && symbol != nullptr;
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
    };
    resolve(api.bio_new_mem_buf, "BIO_new_mem_buf");
    resolve(api.bio_free, "BIO_free");
    resolve(api.pem_x509_info_read_bio, "PEM_X509_INFO_read_bio");
    resolve(api.sk_num, "OPENSSL_sk_num");
    resolve(api.sk_value, "OPENSSL_sk_value");
    resolve(api.sk_pop_free, "OPENSSL_sk_pop_free");
    resolve(api.x509_info_free, "X509_INFO_free");
    resolve(api.store_new, "X509_STORE_new");
    resolve(api.store_free, "X509_STORE_free");
    resolve(api.store_up_ref, "X509_STORE_up_ref");
    resolve(api.store_add_cert, "X509_STORE_add_cert");
    resolve(api.store_add_crl, "X509_STORE_add_crl");
    resolve(api.store_set_flags, "X509_STORE_set_flags");
    resolve(api.store_get0_param, "X509_STORE_get0_param");
    resolve(api.param_get_flags, "X509_VERIFY_PARAM_get_flags");
    resolve(api.ctx_get_cert_store, "SSL_CTX_get_cert_store");
    resolve(api.ctx_set_cert_store, "SSL_CTX_set_cert_store");
    resolve(api.err_clear_error, "ERR_clear_error");
    return complete ? &api : nullptr;
}

// A store holding every certificate and revocation list of a PEM bundle, read the way libcurl
// reads an in-memory bundle; nothing when the bundle does not parse or holds neither, so that
// libcurl meets it itself and reports the fault in its own words.
X509Store* parse_root_store(const OpensslApi& ssl, const unsigned char* pem, std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return nullptr;
    }
    Bio* bio = ssl.bio_new_mem_buf(pem, static_cast<int>(size));
    if (bio == nullptr) {
        return nullptr;
    }
    OpensslStack* blocks = ssl.pem_x509_info_read_bio(bio, nullptr, nullptr, nullptr);
    ssl.bio_free(bio);
    if (blocks == nullptr) {
        ssl.err_clear_error();
        return nullptr;
    }
    X509Store* store = ssl.store_new();
    int added = 0;
    for (int i = 0; store != nullptr && i < ssl.sk_num(blocks); ++i) {
        const auto* block = static_cast<const X509InfoHead*>(ssl.sk_value(blocks, i));
        if (block->x509 != nullptr && ssl.store_add_cert(store, block->x509) == 1) {
            ++added;
        }
        if (block->crl != nullptr && ssl.store_add_crl(store, block->crl) == 1) {
            ++added;
        }
    }
    ssl.sk_pop_free(blocks, ssl.x509_info_free);
    ssl.err_clear_error();
    if (store != nullptr && added == 0) {
        ssl.store_free(store);
        store = nullptr;
    }
    return store;
}

} // namespace tavrin::common
