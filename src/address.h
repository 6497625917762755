// Socket addresses of either family as the server reads and writes them: the
// listening address from the host text, and the one way an address is shown
// in the log, so that an IPv6 address and its port cannot be misread.
#pragma once

#include <string>

#include <sys/socket.h>

// The address `host` names, with `port` (host byte order): an IPv6 address in
// its textual form (a scope such as "%eth0" allowed) when the text holds a
// colon, otherwise the IPv4 numbers-and-dots notation that inet_addr accepts,
// an unparsable text giving 255.255.255.255 (which cannot be bound). No name
// is looked up.
sockaddr_storage listening_address(const std::string& host, unsigned short port);

// How many bytes of `address` its family uses, for bind and the like.
socklen_t address_size(const sockaddr_storage& address);

// Whether `address` is the IPv4 address that an unparsable host text gives.
bool is_unparsable_host(const sockaddr_storage& address);

// "a.b.c.d:port" for IPv4, "[ipv6]:port" for IPv6 (an IPv4 client of an IPv6
// listener shows as "[::ffff:a.b.c.d]:port").
std::string address_text(const sockaddr_storage& address);
