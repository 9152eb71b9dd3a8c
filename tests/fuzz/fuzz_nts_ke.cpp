// Fuzz entry for the NTS-KE response: the bytes as the server's records.
// What must hold of every response that is taken: written out again as
// records of what was kept (cookies, Server, Port) it parses to the same
// thing; and a refused response always says why.
#include "nts/nts.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

// Writes one record: type (with the critical bit), length, body.
struct record_writer {
    std::array<unsigned char, 16384> out{};
    std::size_t at = 0;
    void record(unsigned type, const unsigned char *body, std::size_t len) {
        const unsigned char head[] = {static_cast<unsigned char>(type >> 8),
                                      static_cast<unsigned char>(type),
                                      static_cast<unsigned char>(len >> 8),
                                      static_cast<unsigned char>(len)};
        std::memcpy(out.data() + at, head, 4);
        if (len > 0)
            std::memcpy(out.data() + at + 4, body, len);
        at += 4 + len;
    }
};

// The response that gives exactly *r: NTPv4 and AEAD_AES_SIV_CMAC_256
// chosen, r's cookies, Server and Port, End of Message.
std::size_t encode(const nts_ke_result &r, record_writer *w) {
    const unsigned char ntpv4[] = {0, 0}, siv[] = {0, 15};
    w->record(0x8001, ntpv4, 2);
    w->record(0x8004, siv, 2);
    for (std::size_t i = 0; i < r.cookies.count; i++) {
        std::span<const unsigned char> c = nts_pool_cookie(&r.cookies, i);
        w->record(5, c.data(), c.size());
    }
    if (r.server[0] != '\0')
        w->record(6, reinterpret_cast<const unsigned char *>(r.server.data()),
                  std::strlen(r.server.data()));
    if (r.port != 0) {
        const unsigned char port[] = {static_cast<unsigned char>(r.port >> 8),
                                      static_cast<unsigned char>(r.port)};
        w->record(0x8007, port, 2);
    }
    w->record(0x8000, nullptr, 0);
    return w->at;
}

bool same(const nts_ke_result &a, const nts_ke_result &b) {
    if (a.cookies.count != b.cookies.count || a.port != b.port ||
        std::strcmp(a.server.data(), b.server.data()) != 0)
        return false;
    for (std::size_t i = 0; i < a.cookies.count; i++) {
        std::span<const unsigned char> x = nts_pool_cookie(&a.cookies, i),
                                       y = nts_pool_cookie(&b.cookies, i);
        if (x.size() != y.size() || std::memcmp(x.data(), y.data(), x.size()) != 0)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size) {
    static nts_ke_result first, second;
    static record_writer writer;
    os_failure why{};
    if (!nts_ke_parse(std::span(data, size), &first, &why)) {
        if (why.text[0] == '\0')
            std::abort();
        return 0;
    }
    writer.at = 0;
    std::size_t len = encode(first, &writer);
    if (!nts_ke_parse(std::span(writer.out.data(), len), &second, &why) || !same(first, second))
        std::abort();
    return 0;
}
