// ntssiv.cpp: horal-siv.so, AES-SIV-CMAC-256 for NTS's requests and replies
// and SHA-256 for the identity of the trust anchors, from Nettle alone:
// a run whose session is stored needs them and no TLS library. Opened by
// the program for --nts.
#include "nts/ntsmodule.h"

#include <nettle/sha2.h>
#include <nettle/siv-cmac.h>

namespace {

// Wraps Nettle in a constant table of functions that one exported entry hands out. Sealing and
// opening set up their key context afresh on each call, while a digest lives in the caller's
// nts_digest between begin, add and end, so the module keeps no state.
static_assert(sizeof(sha256_ctx) <= sizeof(nts_digest), "nts_digest holds Nettle's state");
static_assert(SIV_CMAC_AES128_KEY_SIZE == NTS_KEY_SIZE, "AEAD_AES_SIV_CMAC_256's key");
static_assert(SIV_DIGEST_SIZE == NTS_TAG_SIZE, "the synthetic IV");

int seal(const unsigned char *key, const unsigned char *nonce, size_t nonce_len,
         const unsigned char *ad, size_t ad_len, const unsigned char *plain, size_t plain_len,
         unsigned char *out) {
    if (nonce_len < 16)
        return -1;
    siv_cmac_aes128_ctx ctx;
    siv_cmac_aes128_set_key(&ctx, key);
    // Nettle takes the output length here, tag included: 20 bytes of plain write 36.
    siv_cmac_aes128_encrypt_message(&ctx, nonce_len, nonce, ad_len, ad, plain_len + NTS_TAG_SIZE,
                                    out, plain);
    return 0;
}

int open_sealed(const unsigned char *key, const unsigned char *nonce, size_t nonce_len,
                const unsigned char *ad, size_t ad_len, const unsigned char *sealed,
                size_t sealed_len, unsigned char *plain) {
    // Without the second test, a sealed_len of 15 would wrap to a huge size_t in the subtraction
    // below.
    if (nonce_len < 16 || sealed_len < NTS_TAG_SIZE)
        return -1;
    siv_cmac_aes128_ctx ctx;
    siv_cmac_aes128_set_key(&ctx, key);
    // Nettle returns 1 when the tag matches, the interface 0.
    return siv_cmac_aes128_decrypt_message(&ctx, nonce_len, nonce, ad_len, ad,
                                           sealed_len - NTS_TAG_SIZE, plain, sealed) != 0
               ? 0
               : -1;
}

sha256_ctx *ctx_of(nts_digest *d) { return reinterpret_cast<sha256_ctx *>(d->state); }

void digest_begin(nts_digest *d) { sha256_init(ctx_of(d)); }

void digest_add(nts_digest *d, const unsigned char *data, size_t len) {
    sha256_update(ctx_of(d), len, data);
}

void digest_end(nts_digest *d, unsigned char *out) {
    sha256_digest(ctx_of(d), NTS_DIGEST_SIZE, out);
}

// Filled by position: seal and open have the same signature, so swapping them would still compile.
const nts_aead aead = {NTS_AEAD_ABI, seal, open_sealed, digest_begin, digest_add, digest_end};

}  // namespace

// The C name, unmangled and exported, is what dlsym looks up.
extern "C" __attribute__((visibility("default"))) const nts_aead *horal_siv_module(void) {
    return &aead;
}
