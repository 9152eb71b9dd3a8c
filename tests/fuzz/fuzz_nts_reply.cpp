// Fuzz entry for an NTS reply: the bytes as a received datagram, walked for
// its extension fields, and as decrypted fields that carry cookies.
#include "nts/nts.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size) {
    nts_reply_view view{};
    if (nts_reply_parse(std::span(data, size), &view) == 0 && view.nonce != nullptr) {
        // What the checks read must lie within the datagram.
        volatile unsigned char sink = 0;
        for (std::size_t i = 0; i < view.nonce_len; i++)
            sink = sink ^ view.nonce[i];
        for (std::size_t i = 0; i < view.sealed_len; i++)
            sink = sink ^ view.sealed[i];
        for (std::size_t i = 0; view.uid != nullptr && i < view.uid_len; i++)
            sink = sink ^ view.uid[i];
    }
    static nts_pool pool;
    pool.count = 0;
    (void)nts_take_cookies(std::span(data, size), &pool);
    return 0;
}
