/* ntsmodule.h: the C interfaces of NTS's two modules. horal-nts.so is the
 * part that needs TLS (GnuTLS), opened only for a key establishment;
 * horal-siv.so holds AES-SIV and SHA-256 (Nettle), opened by every --nts
 * run, so that a run with stored cookies loads no TLS library. Each shares
 * nothing with the program but what passes through these calls. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NTS_MODULE_ABI 5
#define NTS_AEAD_ABI 1
#define NTS_KEY_SIZE 32          /* AEAD_AES_SIV_CMAC_256 */
#define NTS_TAG_SIZE 16          /* the synthetic IV that leads the ciphertext */
#define NTS_MAX_KE_RESPONSE 65536
#define NTS_MAX_CERTS 16
#define NTS_ERROR_SIZE 512
#define NTS_DIGEST_SIZE 32       /* SHA-256 */
/* The bundle GnuTLS reads as the system's store on Debian; GnuTLS 3.7 cannot
 * report its compiled-in path, so it is named here (never by the environment). */
#define NTS_SYSTEM_STORE "/etc/ssl/certs/ca-certificates.crt"

/* The trust anchors of one run: the PEM file read once, shared read-only by
 * every key exchange of the run, also from several threads. */
struct nts_trust;

/* The certificates of the path GnuTLS verified: the server's (the leaf
 * first) and then the trust anchor; validity in seconds since 1970. */
struct nts_path {
    int64_t not_before[NTS_MAX_CERTS];
    int64_t not_after[NTS_MAX_CERTS];
    size_t server_certs;          /* the leaf and the presented certificates on the path */
    size_t certs;                 /* those and the anchor */
};

/* One NTS-KE exchange over a connected, non-blocking TCP socket. */
struct nts_ke_exchange {
    /* in */
    int sock;
    const char *name;             /* the host as given: SNI and the name verified */
    const unsigned char *ip;      /* its address when it is an IP literal, else NULL */
    size_t ip_len;                /* 4 or 16 */
    const struct nts_trust *trust;
    const unsigned char *request; /* the client's records */
    size_t request_len;
    int64_t deadline_ms;          /* CLOCK_MONOTONIC, milliseconds */
    int stop_fd;                  /* readable once a stop time is set, or -1 */
    const int64_t *stop_at;       /* the run's stop time (CLOCK_MONOTONIC ms, -1 while
                                     none; read atomically), or NULL */
    /* out */
    unsigned char response[NTS_MAX_KE_RESPONSE]; /* the server's records up to End of Message */
    size_t response_len;
    unsigned char c2s[NTS_KEY_SIZE];
    unsigned char s2c[NTS_KEY_SIZE];
    struct nts_path path;
    char error[NTS_ERROR_SIZE];   /* why it failed */
};

/* What key_exchange gives besides 0 and -1. */
#define NTS_KE_TIMED_OUT (-2)

struct nts_module {
    int abi;
    /* The anchors of ca_file (PEM), or of the system's store when NULL.
     * NULL when there are none: *reason is the errno of a file that could
     * not be read; or -1, and error says why the file cannot be read (not a
     * regular file, too large); or 0, and error says why there are none. */
    struct nts_trust *(*trust_open)(const char *ca_file, char *error, int *reason);
    /* 0: done, keys, records and path out. -1: failed, error says why;
     * NTS_KE_TIMED_OUT: the deadline came first (error says so too). The
     * chain is verified for the name and the TLS server purpose against
     * the anchors, the dates not: they are checked against the server's
     * authenticated time afterwards. */
    int (*key_exchange)(struct nts_ke_exchange *x);
    /* For tests: verifies the chain of n DER certificates (the leaf first)
     * as key_exchange verifies a server's, with the anchors of trust that
     * the chain can need (select_anchors) or with all of them. 0 and *path,
     * or -1 and error. */
    int (*verify)(const struct nts_trust *trust, const unsigned char *const *certs,
                  const size_t *lens, size_t n, const char *name, const unsigned char *ip,
                  size_t ip_len, int select_anchors, struct nts_path *path, char *error);
};

/* The module's entry, found with dlsym. */
const struct nts_module *horal_nts_module(void);

/* SHA-256 in progress: room for the library's own state, which the module
 * checks fits. */
struct nts_digest {
    uint64_t state[32];
};

struct nts_aead {
    int abi;
    /* AEAD_AES_SIV_CMAC_256 of plain under key and nonce, with one string of
     * associated data; out gets tag then ciphertext (plain_len + 16 bytes).
     * 0, or -1. nonce_len must be at least 16. */
    int (*seal)(const unsigned char *key, const unsigned char *nonce, size_t nonce_len,
                const unsigned char *ad, size_t ad_len, const unsigned char *plain,
                size_t plain_len, unsigned char *out);
    /* The inverse: 0 and plain (sealed_len - 16 bytes) when the tag holds,
     * -1 otherwise. nonce_len must be at least 16. */
    int (*open)(const unsigned char *key, const unsigned char *nonce, size_t nonce_len,
                const unsigned char *ad, size_t ad_len, const unsigned char *sealed,
                size_t sealed_len, unsigned char *plain);
    /* SHA-256: begin, add bytes, and the digest (NTS_DIGEST_SIZE bytes). */
    void (*digest_begin)(struct nts_digest *d);
    void (*digest_add)(struct nts_digest *d, const unsigned char *data, size_t len);
    void (*digest_end)(struct nts_digest *d, unsigned char *out);
};

/* horal-siv.so's entry, found with dlsym. */
const struct nts_aead *horal_siv_module(void);

#ifdef __cplusplus
}
#endif
