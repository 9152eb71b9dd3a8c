// lookup.cpp: the name lookups that both clients make before they open their
// socket: host by name, service by name and protocol, protocol by name.
#include "horal/horal.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

int horal_lookup_server(const char *host, const char *service, const char *proto_name,
                        unsigned short fallback_port, int fallback_protocol,
                        sockaddr_in *server) {
    hostent *entry = gethostbyname(host);
    if (entry == nullptr)
        horal_err(1, "%s: rc = %u\n", host, static_cast<unsigned>(h_errno));
    *server = sockaddr_in{};
    server->sin_family = AF_INET;
    server->sin_port = htons(fallback_port);
    std::memcpy(&server->sin_addr, entry->h_addr_list[0], sizeof server->sin_addr);
    if (servent *found = getservbyname(service, proto_name)) {
        // The services database holds the port in network order already.
        server->sin_port = static_cast<in_port_t>(found->s_port);
        proto_name = found->s_proto;
    }
    protoent *protocol = getprotobyname(proto_name);
    return protocol != nullptr ? protocol->p_proto : fallback_protocol;
}
