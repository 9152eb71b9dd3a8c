// Fuzz entry for an NTS reply: the bytes as a received datagram, walked for
// its extension fields, and as decrypted fields that carry cookies. What must
// hold: everything the checks will read lies within the datagram, the
// Authenticator after the header, and the cookies taken are at most a pool of
// them, each of 1 to 1024 bytes.
#include "nts/nts.h"

#include <cstdlib>

namespace {

bool within(const unsigned char *p, std::size_t len, std::span<const unsigned char> in) {
    return p >= in.data() && p <= in.data() + in.size() &&
           len <= static_cast<std::size_t>(in.data() + in.size() - p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size) {
    std::span<const unsigned char> in(data, size);
    nts_reply_view view{};
    if (nts_reply_parse(in, &view)) {
        if (view.uid != nullptr && !within(view.uid, view.uid_len, in))
            std::abort();
        if (view.nonce != nullptr &&
            (view.auth_offset < 48 || view.auth_offset >= size ||
             !within(view.nonce, view.nonce_len, in) || !within(view.sealed, view.sealed_len, in) ||
             view.sealed < view.nonce + view.nonce_len))
            std::abort();
    }
    static nts_pool pool;
    pool.count = 0;
    (void)nts_take_cookies(in, &pool);
    if (pool.count > nts_pool_size)
        std::abort();
    for (std::size_t i = 0; i < pool.count; i++)
        if (std::span c = nts_pool_cookie(&pool, i);
            c.empty() || c.size() > nts_max_cookie ||
            c.data() + c.size() > pool.bytes.data() + pool.bytes.size())
            std::abort();
    return 0;
}
