/*
 * Converts host text to a socket address and a socket address to log text, holding either family
 * in one sockaddr_storage. The family that listening_address sets decides which layout the other
 * functions read. Sizing and printing treat whatever is not AF_INET6 as IPv4.
 */
#include "address.h"

#include "log.h"

#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

sockaddr_storage listening_address(const std::string& host, unsigned short port)
{
    sockaddr_storage storage{};
    if (host.find(':') != std::string::npos) {
        addrinfo hints{};
        hints.ai_family = AF_INET6;
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
            std::memcpy(&storage, found->ai_addr, found->ai_addrlen);
            freeaddrinfo(found);
            // getaddrinfo was given no service, so the port is stored here, in network order: 8080
            // becomes bytes 1f 90.
            reinterpret_cast<sockaddr_in6&>(storage).sin6_port = htons(port);
            return storage;
        }
    }
    // Colon text that getaddrinfo refuses also lands here, with storage still zeroed.
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(storage);
    ipv4.sin_family = AF_INET;
    ipv4.sin_addr.s_addr = inet_addr(host.c_str());
    ipv4.sin_port = htons(port);
    return storage;
}

socklen_t address_size(const sockaddr_storage& address)
{
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool is_unparsable_host(const sockaddr_storage& address)
{
    return address.ss_family == AF_INET &&
           reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == INADDR_NONE;
}

std::string address_text(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET6) {
        const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(address);
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &ipv6.sin6_addr, text, sizeof(text));
        std::string scope;
        if (ipv6.sin6_scope_id != 0) {
            // The scope prints as a number: fe80::1 with scope 2 and port 80 gives
            // "[fe80::1%2]:80".
            scope = log_text('%', ipv6.sin6_scope_id);
        }
        return log_text('[', text, scope, "]:", ntohs(ipv6.sin6_port));
    }
    const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof(text));
    return log_text(text, ':', ntohs(ipv4.sin_port));
}
