/* floor_rfc868.c: the least an RFC 868 query can do, as a yardstick: connect
 * to port 37 of the address given (default 127.0.0.1), read 4 bytes, print the offset in seconds. No checks. */
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

int main(int argc, char **argv) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(37)};
    inet_pton(AF_INET, argc > 1 ? argv[1] : "127.0.0.1", &a.sin_addr);
    unsigned char b[4];
    connect(s, (struct sockaddr *)&a, sizeof a);
    read(s, b, 4);
    struct timeval tv;
    gettimeofday(&tv, NULL);
    uint32_t t = (uint32_t)b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
    printf("offset %ld\n", (long)(t - 2208988800U) - (long)tv.tv_sec);
    return 0;
}
