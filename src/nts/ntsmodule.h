/* ntsmodule.h: the C interface of horal-nts.so, the part of NTS that needs
 * TLS and AES-SIV (GnuTLS). horal opens it only for --nts; it shares nothing
 * with the program but what passes through these calls. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NTS_MODULE_ABI 1
#define NTS_KEY_SIZE 32          /* AEAD_AES_SIV_CMAC_256 */
#define NTS_TAG_SIZE 16          /* the synthetic IV that leads the ciphertext */
#define NTS_MAX_KE_RESPONSE 65536
#define NTS_MAX_CERTS 16

/* One NTS-KE exchange over a connected, non-blocking TCP socket. */
struct nts_ke_exchange {
    /* in */
    int sock;
    const char *name;             /* the host as given: SNI and the name verified */
    const unsigned char *ip;      /* its address when it is an IP literal, else NULL */
    size_t ip_len;                /* 4 or 16 */
    const char *ca_file;          /* PEM trust anchors, or NULL for the system's */
    const unsigned char *request; /* the client's records */
    size_t request_len;
    int64_t deadline_ms;          /* CLOCK_MONOTONIC, milliseconds */
    /* out */
    unsigned char response[NTS_MAX_KE_RESPONSE]; /* the server's records up to End of Message */
    size_t response_len;
    unsigned char c2s[NTS_KEY_SIZE];
    unsigned char s2c[NTS_KEY_SIZE];
    /* Validity periods (seconds since 1970) of the chain_certs certificates
     * presented, then of the trust anchor they chain to, certs in all. */
    int64_t not_before[NTS_MAX_CERTS];
    int64_t not_after[NTS_MAX_CERTS];
    size_t chain_certs;
    size_t certs;
    char error[512];              /* why it failed */
};

struct nts_module {
    int abi;
    /* 0: done, keys and records out. -1: failed, error says why. */
    int (*key_exchange)(struct nts_ke_exchange *x);
    /* AEAD_AES_SIV_CMAC_256 of plain under key and nonce, with one string of
     * associated data; out gets tag then ciphertext (plain_len + 16 bytes).
     * 0, or -1. */
    int (*seal)(const unsigned char *key, const unsigned char *nonce, size_t nonce_len,
                const unsigned char *ad, size_t ad_len, const unsigned char *plain,
                size_t plain_len, unsigned char *out);
    /* The inverse: 0 and plain (sealed_len - 16 bytes) when the tag holds,
     * -1 otherwise. nonce_len must be at least 16. */
    int (*open)(const unsigned char *key, const unsigned char *nonce, size_t nonce_len,
                const unsigned char *ad, size_t ad_len, const unsigned char *sealed,
                size_t sealed_len, unsigned char *plain);
};

/* The module's entry, found with dlsym. */
const struct nts_module *horal_nts_module(void);

#ifdef __cplusplus
}
#endif
