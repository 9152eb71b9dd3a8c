// fake_server.h: a fake NTP server on loopback for the in-process tests of
// the sampling loop: it answers each request as the test's function says,
// from its own thread, and sets the fake clock's jump to make each answer's
// transit time.
#pragma once

#include "fake_clock.h"
#include "os/os.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

constexpr std::uint64_t frac = std::uint64_t{1} << 32;

// Where an answer is sent from: the server's own socket, another port of
// 127.0.0.1, or the server's port on 127.0.0.2.
enum class source { server, other_port, other_address };

struct answer {
    std::vector<unsigned char> bytes;
    std::int64_t transit_us = 0;  // the client's clock moves on by this before it reads the reply
    source from = source::server;
    int delay_ms = 0;
};

// The answers to request n (from 1).
using answer_fn = std::function<std::vector<answer>(int n, const unsigned char *request)>;

inline int udp_socket(const char *ip, std::uint16_t port, sockaddr_in *bound) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        std::abort();  // loopback is up in the test namespace
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    if (bound != nullptr)
        *bound = a;
    return s;
}

// A fake SNTP server on 127.0.0.1, any port, answering in its own thread.
struct fake_server {
    int sock = -1, other_port = -1, other_address = -1;
    os_address address{};
    std::atomic<int> requests{0};
    std::atomic<bool> stop{false};
    answer_fn answers;
    std::thread thread;

    explicit fake_server(answer_fn fn) : answers(std::move(fn)) {
        sockaddr_in a{};
        sock = udp_socket("127.0.0.1", 0, &a);
        other_port = udp_socket("127.0.0.1", 0, nullptr);
        other_address = udp_socket("127.0.0.2", ntohs(a.sin_port), nullptr);
        std::memcpy(&address.addr, &a, sizeof a);
        address.len = sizeof a;
        thread = std::thread([this] { serve(); });
    }
    ~fake_server() {
        stop = true;
        thread.join();
        close(sock);
        close(other_port);
        close(other_address);
    }

    void serve() {
        while (!stop) {
            pollfd p{sock, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            unsigned char request[1024];
            sockaddr_storage client{};
            socklen_t len = sizeof client;
            ssize_t n = recvfrom(sock, request, sizeof request, 0,
                                 reinterpret_cast<sockaddr *>(&client), &len);
            if (n < 48)
                continue;
            for (const answer &a : answers(++requests, request)) {
                if (a.delay_ms > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
                fake_jump_us = a.transit_us;
                int from = a.from == source::server       ? sock
                           : a.from == source::other_port ? other_port
                                                          : other_address;
                sendto(from, a.bytes.data(), a.bytes.size(), 0,
                       reinterpret_cast<sockaddr *>(&client), len);
            }
        }
    }

    os_server one_address() const {
        os_server s{};
        s.address.item[0] = address;
        s.address.count = 1;
        s.protocol = 0;
        return s;
    }
};

inline void put64(std::vector<unsigned char> *p, std::size_t at, std::uint64_t v) {
    for (int i = 7; i >= 0; i--, v >>= 8)
        (*p)[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v & 0xFF);
}

// The reply to request that gives the sample (offset, error), both in
// seconds and dyadic, so that every step is exact: the server holds the
// request for error, the round trip is twice error.
inline answer sample(const unsigned char *request, double offset, double error) {
    std::uint64_t t1 = 0;
    for (int i = 40; i < 48; i++)
        t1 = t1 << 8 | request[i];
    auto fixed = [](double s) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(s * frac)); };
    std::uint64_t t2 = t1 + fixed(offset + error / 2);
    std::uint64_t t3 = t2 + fixed(error);
    std::vector<unsigned char> p(48);
    p[0] = 0x24;                          // version 4, server
    p[1] = 2;                             // stratum
    put64(&p, 16, t2 - 10 * frac);        // reference
    put64(&p, 24, t1);                    // originate: the request's transmit
    put64(&p, 32, t2);                    // receive
    put64(&p, 40, t3);                    // transmit
    return {p, static_cast<std::int64_t>(2 * error * 1e6)};
}

inline answer garbage() { return {std::vector<unsigned char>(10, 0xAB)}; }
