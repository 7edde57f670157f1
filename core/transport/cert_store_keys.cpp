// Keys of store certificates: key usage, and the exported private-key blob (a 20-byte
// header, then little-endian numbers) to and from the TLS library's RSA key.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "core/runtime/event_log.h"
#include "core/runtime/secure_wipe.h"
#include "core/transport/cert_store_util.h"

#define CERT_LOG(level, code, ...) \
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_CERTIFICATE, level, code, __VA_ARGS__)

namespace {

// Every number here may be a private key part.
using BignumPtr = vorna::openssl::SecretBignumPtr;
using vorna::transport::EvpPkeyPtr;

constexpr int kOk = 0;
constexpr int kFailure = -500;
constexpr size_t kHeaderSize = 20;
constexpr size_t kBitLengthAt = 12;       // in the header: the key's length in bits
constexpr size_t kPublicExponentAt = 16;  // in the header: the public exponent
constexpr uint8_t kPrivateKeyBlobType = 7;
constexpr uint8_t kBlobVersion = 2;
constexpr uint32_t kRsaKeyExchangeAlgorithm = 0x0000A400;
constexpr uint32_t kRsa2Magic = 0x32415352;  // "RSA2"

// Key usage bits as the first two bytes of the extension's bit string.
constexpr uint8_t kKeyEncipherment = 0x20;
constexpr uint8_t kDataEncipherment = 0x10;
constexpr uint8_t kEncipherOnly = 0x01;
constexpr uint8_t kDecipherOnly = 0x80;

uint32_t read_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void write_le32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A little-endian number of `size` bytes at `p`.
BignumPtr le_number(const uint8_t* p, size_t size) {
    return BignumPtr(BN_lebin2bn(p, static_cast<int>(size), nullptr));
}

// Appends `size` little-endian bytes of a number; false when it does not fit.
bool append_le(std::vector<uint8_t>& out, const BIGNUM* number, size_t size) {
    const size_t at = out.size();
    out.resize(at + size);
    return BN_bn2lebinpad(number, out.data() + at, static_cast<int>(size)) ==
           static_cast<int>(size);
}

BignumPtr get_param(EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    EVP_PKEY_get_bn_param(key, name, &value);
    return BignumPtr(value);
}

// Parameters built from key parts hold copies of them, which the library's free leaves in
// the freed block.
void clear_free_params(OSSL_PARAM* params) {
    for (OSSL_PARAM* p = params; p != nullptr && p->key != nullptr; ++p) {
        OPENSSL_cleanse(p->data, p->data_size);
    }
    OSSL_PARAM_free(params);
}

using BnCtxPtr = vorna::openssl::Handle<BN_CTX, BN_CTX_free>;
using ParamBldPtr = vorna::openssl::Handle<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamPtr = vorna::openssl::Handle<OSSL_PARAM, clear_free_params>;

// The CRT parts of a key, derived again from its private exponent and primes.
struct CrtParts {
    BignumPtr dp;
    BignumPtr dq;
    BignumPtr qinv;
};

bool derive_crt_parts(const BIGNUM* d, const BIGNUM* p, const BIGNUM* q, CrtParts* out) {
    BignumPtr p1(BN_dup(p));
    BignumPtr q1(BN_dup(q));
    BignumPtr dp(BN_new());
    BignumPtr dq(BN_new());
    BnCtxPtr ctx(BN_CTX_new());
    const bool ok = p1 && q1 && dp && dq && ctx && BN_sub_word(p1.get(), 1) &&
                    BN_sub_word(q1.get(), 1) && !BN_is_zero(p1.get()) && !BN_is_zero(q1.get()) &&
                    BN_mod(dp.get(), d, p1.get(), ctx.get()) &&
                    BN_mod(dq.get(), d, q1.get(), ctx.get());
    BignumPtr qinv(ok ? BN_mod_inverse(nullptr, q, p, ctx.get()) : nullptr);
    if (!qinv) return false;
    *out = {std::move(dp), std::move(dq), std::move(qinv)};
    return true;
}

// An RSA key pair from its parts; empty when the library refuses them.
EvpPkeyPtr key_from_parts(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p,
                          const BIGNUM* q, const CrtParts& crt) {
    ParamBldPtr build(OSSL_PARAM_BLD_new());
    const bool pushed =
        build && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n) &&
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e) &&
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d) &&
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p) &&
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q) &&
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, crt.dp.get()) &&
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, crt.dq.get()) &&
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, crt.qinv.get());
    ParamPtr params(pushed ? OSSL_PARAM_BLD_to_param(build.get()) : nullptr);
    vorna::openssl::EvpPkeyCtxPtr from(params ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)
                                              : nullptr);
    EVP_PKEY* made = nullptr;
    const bool ok = from && EVP_PKEY_fromdata_init(from.get()) == 1 &&
                    EVP_PKEY_fromdata(from.get(), &made, EVP_PKEY_KEYPAIR, params.get()) == 1;
    EvpPkeyPtr key(made);
    if (!ok) key.reset();
    return key;
}

// The library's own consistency check of a key pair.
bool key_passes_check(EVP_PKEY* key) {
    vorna::openssl::EvpPkeyCtxPtr check(EVP_PKEY_CTX_new(key, nullptr));
    return check && EVP_PKEY_check(check.get()) == 1;
}

}  // namespace

bool check_certificate_usage(X509* certificate) {
    const uint32_t usage = certificate != nullptr ? X509_get_key_usage(certificate) : UINT32_MAX;
    if (usage == UINT32_MAX) {
        CERT_LOG(3, 0,
                 "cQUIL_CERT_STORE_WIN Checking certificate usage - usage could not be retrieved "
                 "- allowing");
        return true;
    }
    const auto b0 = static_cast<uint8_t>(usage & 0xFF);
    const auto b1 = static_cast<uint8_t>((usage >> 8) & 0xFF);
    const bool allowed = (b0 & (kKeyEncipherment | kDataEncipherment)) != 0 &&
                         (b0 & kEncipherOnly) == 0 && (b1 & kDecipherOnly) == 0;
    if (allowed) {
        CERT_LOG(3, 0,
                 "cQUIL_CERT_STORE_WIN Checking certificate usage - CertGetIntendedKeyUsage "
                 "returned %02x %02x -- allowed",
                 b0, b1);
    } else {
        CERT_LOG(3, 0,
                 "cQUIL_CERT_STORE_WIN Checking certificate usage - usage does not support "
                 "encryption (%02x %02x) -- disallowed",
                 b0, b1);
    }
    return allowed;
}

int rsa_key_to_private_key_blob(EVP_PKEY* key, std::vector<uint8_t>* blob) {
    if (key == nullptr || blob == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        return kFailure;
    }
    BignumPtr n = get_param(key, OSSL_PKEY_PARAM_RSA_N);
    BignumPtr e = get_param(key, OSSL_PKEY_PARAM_RSA_E);
    BignumPtr d = get_param(key, OSSL_PKEY_PARAM_RSA_D);
    BignumPtr p = get_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
    BignumPtr q = get_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
    BignumPtr dp = get_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    BignumPtr dq = get_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    BignumPtr qinv = get_param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    if (!n || !e || !d || !p || !q || !dp || !dq || !qinv || BN_num_bits(e.get()) > 32) {
        return kFailure;
    }
    const auto bits = static_cast<uint32_t>(EVP_PKEY_get_bits(key));
    const size_t size = bits / 8;
    const size_t half = size / 2;
    std::vector<uint8_t> out;
    // Room for the whole blob from the start: a vector that grows frees its old block, with
    // the key parts already written, unwiped.
    out.reserve(kHeaderSize + 2 * size + 5 * half);
    out.insert(out.end(), {kPrivateKeyBlobType, kBlobVersion, 0, 0});
    write_le32(out, kRsaKeyExchangeAlgorithm);
    write_le32(out, kRsa2Magic);
    write_le32(out, bits);
    write_le32(out, static_cast<uint32_t>(BN_get_word(e.get())));
    const bool written = append_le(out, n.get(), size) && append_le(out, p.get(), half) &&
                         append_le(out, q.get(), half) && append_le(out, dp.get(), half) &&
                         append_le(out, dq.get(), half) && append_le(out, qinv.get(), half) &&
                         append_le(out, d.get(), size);
    if (!written) {
        quil_secure_wipe(out.data(), out.size());
        return kFailure;
    }
    *blob = std::move(out);
    return kOk;
}

int rsa_key_from_private_key_blob(const std::vector<uint8_t>& blob, EvpPkeyPtr* key,
                                  uint32_t* bits) {
    if (key == nullptr) return kFailure;
    key->reset();
    if (blob.size() < kHeaderSize) {
        CERT_LOG(3, kFailure, "private_key_blob_to_rsa: Called with invalid private_key_blob");
        return kFailure;
    }
    const uint32_t bit_length = read_le32(blob.data() + kBitLengthAt);
    const size_t n = bit_length / 8;
    const size_t h = n / 2;
    if (bits != nullptr) *bits = bit_length;
    if (blob.size() < kHeaderSize + 2 * n + 5 * h) {
        CERT_LOG(3, kFailure, "private_key_blob_to_rsa: Called with too small private_key_blob");
        return kFailure;
    }
    // The blob holds n, p, q, dp, dq, qinv and d; only n, p, q and d are read.
    const uint8_t* at = blob.data() + kHeaderSize;
    const struct {
        BignumPtr value;
        const char* what;
    } parts[] = {{le_number(at, n), "n"},
                 {le_number(at + n, h), "p"},
                 {le_number(at + n + h, h), "q"},
                 {le_number(at + n + 5 * h, n), "d"}};
    for (const auto& part : parts) {
        if (!part.value) {
            CERT_LOG(3, kFailure, "private_key_blob_to_rsa: BN_bin2bn for %s", part.what);
            return kFailure;
        }
    }
    const BIGNUM* modulus = parts[0].value.get();
    const BIGNUM* p = parts[1].value.get();
    const BIGNUM* q = parts[2].value.get();
    const BIGNUM* d = parts[3].value.get();
    BignumPtr e(BN_new());
    CrtParts crt;
    EvpPkeyPtr candidate;
    if (e && BN_set_word(e.get(), read_le32(blob.data() + kPublicExponentAt)) &&
        derive_crt_parts(d, p, q, &crt)) {
        candidate = key_from_parts(modulus, e.get(), d, p, q, crt);
    }
    if (!candidate || !key_passes_check(candidate.get())) {
        ERR_clear_error();
        CERT_LOG(3, kFailure, "private_key_blob_to_rsa: rsa key failed check");
        return kFailure;
    }
    *key = std::move(candidate);
    CERT_LOG(3, 0, "private_key_blob_to_rsa success");
    return kOk;
}

X509* get_x509_cert_from_der(const uint8_t* der, size_t length) {
    vorna::openssl::BioPtr bio(der != nullptr ? BIO_new_mem_buf(der, static_cast<int>(length))
                                              : nullptr);
    if (!bio) {
        CERT_LOG(3, kFailure, "get_x509_cert_from_der: BIO_new_mem_buf call failed.");
        return nullptr;
    }
    X509* certificate = d2i_X509_bio(bio.get(), nullptr);
    if (certificate == nullptr) {
        ERR_clear_error();
        CERT_LOG(3, kFailure,
                 "get_x509_cert_from_der: d2i_X509_bio call failed to decode x509 cert from DER.");
    }
    return certificate;
}
