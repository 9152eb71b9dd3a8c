// plain.cpp: plain SNTP as an envelope of the engine: the server looked up
// (or given), 48-byte requests, replies of 48 to 68 bytes judged by the
// plain rules alone. Relies on the system's look-ups.
#include "sntp/sntp.h"

#include "protocol/protocol.h"

#include <cstring>

namespace {

constexpr std::size_t receive_size = 69;  // one more than the largest accepted reply

// The NTP server: the look-up of the host, or the addresses given, with the
// service's port.
bool plain_begin(sntp_source *src, os_failure *f) {
    if (src->given == nullptr) {
        os_server server{};
        if (!os_lookup_server(src->host, "ntp", "udp", proto_ntp_port,
                              proto_udp, &server, f))
            return false;
        sntp_source_set_server(src, &server);
    } else {
        os_server server{};
        server.address = *src->given;
        in_port_t port = 0;
        os_lookup_service("ntp", "udp", proto_ntp_port, proto_udp, &port,
                          &server.protocol);
        os_set_port(&server, port);
        sntp_source_set_server(src, &server);
    }
    sntp_source_label(src, &src->server.address.item[0]);
    sntp_source_prepare_leaps(src);
    return true;
}

// The request is the header itself.
bool plain_seal(sntp_source *, std::span<const unsigned char, ntp_packet_size> header,
                std::span<unsigned char, sntp_max_datagram> out, std::size_t *len, os_failure *) {
    std::memcpy(out.data(), header.data(), header.size());
    *len = header.size();
    return true;
}

// Every datagram from the server is its reply, of the size a reply has.
sntp_opened plain_open(sntp_source *, std::span<const unsigned char> datagram, sntp_reject *why) {
    *why = sntp_judge_size(datagram.size());
    return *why == sntp_reject::none ? sntp_opened::reply : sntp_opened::rejected;
}

// Only a look-up waits on the network.
bool plain_blocks(const sntp_source *src, bool beginning) {
    return beginning && src->given == nullptr;
}

}  // namespace

const sntp_envelope sntp_plain = {
    .begin = plain_begin,
    .prepare = nullptr,
    .blocks = plain_blocks,
    .seal = plain_seal,
    .sent = nullptr,
    .open = plain_open,
    .judge = nullptr,        // the plain rules only
    .after_nak = nullptr,
    .became_best = nullptr,
    .reword_ending = nullptr,
    .check_result = nullptr,
    .merges_after_begin = false,  // its addresses are known before
    .helper_stack = std::size_t{512} * 1024,  // a look-up's, as the system gives one
    .rules = sntp_rules::plain,
    .version = 3,
    .receive_size = receive_size,
    .one_datagram = true,
    .arrival_first = false,  // the arrival read when decoded
    .judges_header = false,
    .moves = true,           // between addresses
    .may_send = nullptr,     // always
};
