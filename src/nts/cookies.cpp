// cookies.cpp: NTS's NTP extension fields (RFC 8915, section 5): the
// request of one attempt (identifier, one cookie, placeholders, the
// Authenticator), the reply opened under the session's key, and the cookie
// pool, whose own functions alone change it. Relies on AES-SIV and the
// kernel's random source.
#include "nts/nts.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace {

// The fixed parts of a request and of the reply it draws: header, Unique
// Identifier, Authenticator (with a 16-byte nonce and the tag); cookies and
// placeholders come on top.
constexpr std::size_t fixed_request_size = nts_header_size + 4 + nts_uid_size + 4 + 4 +
                                           nts_nonce_size + NTS_TAG_SIZE;

// Fresh bytes from the kernel's random source. False with errno the reason.
bool random_bytes(unsigned char *out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

void nts_pool_add(nts_pool *pool, std::span<const unsigned char> cookie) {
    if (pool->count == nts_pool_size || cookie.empty() || cookie.size() > nts_max_cookie)
        return;
    // After the newest: eight of at most nts_max_cookie bytes fit.
    std::size_t end = nts_pool_used(pool);
    std::memcpy(pool->bytes.data() + end, cookie.data(), cookie.size());
    pool->at[pool->count] = static_cast<std::uint16_t>(end);
    pool->len[pool->count] = static_cast<std::uint16_t>(cookie.size());
    pool->count++;
}

std::span<const unsigned char> nts_pool_take(nts_pool *pool) {
    if (pool->count == 0)
        return {};
    pool->count--;
    return nts_pool_cookie(pool, pool->count);
}

void nts_pool_drop(nts_pool *pool) { pool->count = 0; }

std::size_t nts_placeholders_that_fit(std::size_t len) {
    std::size_t room = nts_max_datagram - fixed_request_size;
    std::size_t each = 4 + nts_pad4(len);
    std::size_t fit = room / each;  // the cookie itself and the placeholders
    fit = fit > 0 ? fit - 1 : 0;
    return fit < nts_max_placeholders ? fit : nts_max_placeholders;
}

bool nts_make_request(nts_client *c, std::span<const unsigned char, 48> header,
                      std::span<unsigned char, nts_max_request> out, std::size_t *len,
                      os_failure *f) {
    // One cookie a request, and placeholders for as many new ones as keep
    // the pool full.
    std::span<const unsigned char> cookie = nts_pool_take(&c->ke.cookies);  // the caller saw one
    std::size_t have = c->ke.cookies.count;
    std::size_t placeholders = have + 1 < nts_pool_size ? nts_pool_size - 1 - have : 0;
    // The identifier and the nonce, fresh, from one read of the random source.
    unsigned char fresh[nts_uid_size + nts_nonce_size];
    if (!random_bytes(fresh, sizeof fresh)) {
        os_fail(f, "NTS: Could not get random bytes");
        return false;
    }
    std::memcpy(c->pending.data(), fresh, nts_uid_size);
    const unsigned char *nonce = fresh + nts_uid_size;
    *len = nts_build_request(header, c->pending, cookie, placeholders, nonce, c->shared->aead,
                             c->c2s.data(), out);
    if (*len == 0) {
        os_failx(f, "NTS: Could not seal a request");
        return false;
    }
    return true;
}

void nts_request_sent(nts_client *c) { (void)c->uids.push(c->pending); }

namespace {

// The index of the request that v answers, or -1.
int nts_uid_sent(const nts_reply_view *v, const fixed_list<nts_uid, 64> *sent) {
    if (v->uid == nullptr || v->uid_len != nts_uid_size)
        return -1;
    for (std::size_t i = 0; i < sent->count; i++)
        if (std::memcmp(v->uid, sent->item[i].data(), nts_uid_size) == 0)
            return static_cast<int>(i);
    return -1;
}

bool is_crypto_nak(std::span<const unsigned char> datagram) {
    return datagram[1] == 0 && std::memcmp(datagram.data() + 12, "NTSN", 4) == 0;
}

}  // namespace

nts_reply_kind nts_take_reply(nts_client *c, std::span<const unsigned char> datagram) {
    nts_reply_view v{};
    if (datagram.size() > nts_max_reply || !nts_reply_parse(datagram, &v))
        return nts_reply_kind::not_ours;
    int answered = nts_uid_sent(&v, &c->uids);
    if (answered < 0)
        return nts_reply_kind::not_ours;
    bool sealed = v.nonce != nullptr && v.nonce_len >= nts_nonce_size &&
                  v.sealed_len >= NTS_TAG_SIZE;
    if (sealed && c->shared->aead->open(c->s2c.data(), v.nonce, v.nonce_len, datagram.data(),
                                          v.auth_offset, v.sealed, v.sealed_len,
                                          c->plain.data()) == 0) {
        // Authenticated: its cookies are the server's.
        (void)nts_take_cookies(std::span(c->plain.data(), v.sealed_len - NTS_TAG_SIZE),
                               &c->ke.cookies);
        // A request is answered once: a replayed reply no longer matches.
        c->uids.remove_unordered(static_cast<std::size_t>(answered));
        c->session_replies++;
        return nts_reply_kind::genuine;
    }
    // RFC 8915, section 5.7: a NAK cannot be authenticated, so it only
    // makes the client ready to start again; a genuine reply may still come.
    if (is_crypto_nak(datagram)) {
        c->session_nak = true;
        return nts_reply_kind::nak;
    }
    return nts_reply_kind::not_ours;
}

bool nts_reply_parse(std::span<const unsigned char> in, nts_reply_view *v) {
    *v = nts_reply_view{};
    if (in.size() < nts_header_size)
        return false;
    std::size_t at = nts_header_size, start = at;
    unsigned type = 0;
    std::span<const unsigned char> value;
    nts_field_walk walk;
    for (; (walk = nts_field_next(in, &at, &type, &value)) == nts_field_walk::field; start = at) {
        if (type == nts_ef_uid && v->uid == nullptr) {
            v->uid = value.data();
            v->uid_len = value.size();
        } else if (type == nts_ef_auth) {
            if (value.size() < 4)
                return false;
            std::size_t nonce_len = be16_at(value, 0), sealed_len = be16_at(value, 2);
            if (4 + nts_pad4(nonce_len) + nts_pad4(sealed_len) > value.size())
                return false;
            v->auth_offset = start;
            v->nonce = value.data() + 4;
            v->nonce_len = nonce_len;
            v->sealed = value.data() + 4 + nts_pad4(nonce_len);
            v->sealed_len = sealed_len;
            return true;  // the Authenticator is the last field that counts
        }
    }
    return walk != nts_field_walk::malformed;
}

bool nts_take_cookies(std::span<const unsigned char> plain, nts_pool *pool) {
    std::size_t at = 0;
    unsigned type = 0;
    std::span<const unsigned char> value;
    nts_field_walk walk;
    while ((walk = nts_field_next(plain, &at, &type, &value)) == nts_field_walk::field)
        if (type == nts_ef_cookie)
            nts_pool_add(pool, value);
    return walk != nts_field_walk::malformed;
}

std::size_t nts_build_request(std::span<const unsigned char, 48> header, const nts_uid &uid,
                              std::span<const unsigned char> cookie, std::size_t placeholders,
                              const unsigned char *nonce, const nts_aead *aead,
                              const unsigned char *c2s,
                              std::span<unsigned char, nts_max_request> out) {
    std::size_t fit = nts_placeholders_that_fit(cookie.size());
    if (placeholders > fit)
        placeholders = fit;
    nts_writer w{out.data()};
    w.put(header.data(), header.size());
    w.field(nts_ef_uid, uid.data(), uid.size());
    w.field(nts_ef_cookie, cookie.data(), cookie.size());
    for (std::size_t i = 0; i < placeholders; i++)
        w.field(nts_ef_placeholder, nullptr, cookie.size());
    // The Authenticator: nonce, then the tag over all that comes before it
    // (nothing is encrypted).
    auto ad_len = static_cast<std::size_t>(w.at - out.data());
    unsigned char tag[NTS_TAG_SIZE];
    if (aead->seal(c2s, nonce, nts_nonce_size, out.data(), ad_len, nullptr, 0, tag) != 0)
        return 0;
    w.put16(nts_ef_auth);
    w.put16(static_cast<unsigned>(4 + 4 + nts_nonce_size + NTS_TAG_SIZE));
    w.put16(static_cast<unsigned>(nts_nonce_size));
    w.put16(NTS_TAG_SIZE);
    w.put(nonce, nts_nonce_size);
    w.put(tag, NTS_TAG_SIZE);
    return static_cast<std::size_t>(w.at - out.data());
}
