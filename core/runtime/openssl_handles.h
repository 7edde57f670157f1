// Owning handles for OpenSSL objects, shared by every module of both libraries: one
// std::unique_ptr type per object type, each freeing it with the library's own free
// function. Code that holds an OpenSSL object in C++ takes its handle type from here.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace vorna::openssl {

// Frees the object with Free; a null pointer is never passed on.
template <auto Free>
struct FreeWith {
    template <typename T>
    void operator()(T* object) const noexcept {
        Free(object);
    }
};

template <typename T, auto Free>
using Handle = std::unique_ptr<T, FreeWith<Free>>;

using BioPtr = Handle<BIO, BIO_free>;
using BignumPtr = Handle<BIGNUM, BN_free>;
// For private key parts: cleared before they go back to the heap.
using SecretBignumPtr = Handle<BIGNUM, BN_clear_free>;
using EvpCipherCtxPtr = Handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using EvpMdCtxPtr = Handle<EVP_MD_CTX, EVP_MD_CTX_free>;
using EvpPkeyPtr = Handle<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using SslCtxPtr = Handle<SSL_CTX, SSL_CTX_free>;
using SslPtr = Handle<SSL, SSL_free>;
using X509Ptr = Handle<X509, X509_free>;
using X509StorePtr = Handle<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = Handle<X509_STORE_CTX, X509_STORE_CTX_free>;

}  // namespace vorna::openssl
