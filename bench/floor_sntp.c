/* floor_sntp.c: the least an SNTP query can do, as a yardstick: one request
 * to port 123 of the address given (default 127.0.0.1), one blocking receive, the offset printed. No checks. */
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "floor.h"

int main(int argc, char **argv) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(123)};
    inet_pton(AF_INET, argc > 1 ? argv[1] : "127.0.0.1", &a.sin_addr);
    unsigned char q[48] = {0x1B}, r[68];
    double t1 = now();
    uint64_t f = (uint64_t)(t1 * 4294967296.0);
    for (int i = 0; i < 8; i++)
        q[40 + i] = (unsigned char)(f >> (56 - 8 * i));
    sendto(s, q, sizeof q, 0, (struct sockaddr *)&a, sizeof a);
    recv(s, r, sizeof r, 0);
    double t4 = now();
    printf("offset %.6f\n", ((stamp(r + 32) - t1) + (stamp(r + 40) - t4)) / 2);
    return 0;
}
