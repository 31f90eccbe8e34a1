/*
 * Preloaded into the i2pd routers of the private-network test only.
 *
 * i2pd 2.45 refuses every incoming NTCP2 connection whose peer address lies
 * in a reserved range, 127/8 included, whatever its "reservedrange" option
 * says, so routers on loopback addresses can never meet. This library
 * changes one thing: for a socket accepted on the router's own NTCP2 port
 * (the environment's TOLVO_NTCP2_PORT), getpeername() reports the peer's
 * IPv4 loopback address in its IPv4-mapped IPv6 form (::ffff:127.x.y.z),
 * which the reserved table lacks. The address and the port stay the same,
 * nothing else is touched and no packet goes anywhere else.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

typedef int (*getpeername_fn)(int, struct sockaddr*, socklen_t*);

static getpeername_fn real_getpeername(void)
{
	static getpeername_fn real = NULL;
	if (real == NULL) {
		real = (getpeername_fn)dlsym(RTLD_NEXT, "getpeername");
	}
	return real;
}

static int own_port(void)
{
	const char* text = getenv("TOLVO_NTCP2_PORT");
	if (text == NULL) {
		return -1;
	}
	char* end = NULL;
	const long port = strtol(text, &end, 10);
	return end != text && *end == '\0' && port > 0 && port < 65536 ? (int)port : -1;
}

int getpeername(int fd, struct sockaddr* address, socklen_t* length)
{
	getpeername_fn real = real_getpeername();
	if (real == NULL) {
		return -1;
	}
	/* The room the caller gave; the IPv6 form needs more than the IPv4 one. */
	const socklen_t room = length != NULL ? *length : 0;
	const int result = real(fd, address, length);
	if (result != 0 || address == NULL || room < sizeof(struct sockaddr_in6) || *length < sizeof(struct sockaddr_in)
		|| address->sa_family != AF_INET) {
		return result;
	}
	struct sockaddr_in peer;
	memcpy(&peer, address, sizeof(peer));
	if ((ntohl(peer.sin_addr.s_addr) >> 24) != 127) {
		return result;
	}
	/* Accepted on the router's own port: the local end is that port. */
	struct sockaddr_in local;
	socklen_t localLength = sizeof(local);
	const int port = own_port();
	if (port < 0 || getsockname(fd, (struct sockaddr*)&local, &localLength) != 0 || local.sin_family != AF_INET
		|| ntohs(local.sin_port) != port) {
		return result;
	}
	struct sockaddr_in6 mapped;
	memset(&mapped, 0, sizeof(mapped));
	mapped.sin6_family = AF_INET6;
	mapped.sin6_port = peer.sin_port;
	mapped.sin6_addr.s6_addr[10] = 0xff;
	mapped.sin6_addr.s6_addr[11] = 0xff;
	memcpy(&mapped.sin6_addr.s6_addr[12], &peer.sin_addr.s_addr, 4);
	memcpy(address, &mapped, sizeof(mapped));
	*length = sizeof(mapped);
	return result;
}
