/* The floor for a whole-process comparison: the least a client can do for the
 * spot-price fetch with the same OpenSSL. One lookup, one connect, one
 * verified handshake (default verify paths, so SSL_CERT_FILE and SSL_CERT_DIR
 * apply as for spotquote; server name and host check), one request, reads
 * until the whole body is in memory (content-length or chunked, see
 * floor_response.h), then the rounded amount on stdout. No proxies, no
 * redirects, no time limits, no threads, no clean-up before exit.
 *
 *   floor_client [HOST [PATH]]    (HOST: api.coinbase.com)
 *
 * Exit status 0 with the price line, 1 with a short message on failure. */
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "floor_response.h"

static int fail(const char* what) {
  fprintf(stderr, "floor_client: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  const char* host = argc > 1 ? argv[1] : "api.coinbase.com";
  const char* path = argc > 2 ? argv[2] : "/v2/prices/spot?currency=USD";

  struct addrinfo hints = {0}, *ai = NULL;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, "443", &hints, &ai) != 0 || ai == NULL) return fail("lookup failed");
  int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) return fail("connect failed");
  int on = 1; /* as spotquote and curl: no Nagle delay on the handshake's small writes */
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == NULL || SSL_CTX_set_default_verify_paths(ctx) != 1) return fail("no context");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  SSL* ssl = SSL_new(ctx);
  if (ssl == NULL || SSL_set_tlsext_host_name(ssl, host) != 1 || SSL_set1_host(ssl, host) != 1 ||
      SSL_set_fd(ssl, fd) != 1)
    return fail("no session");
  if (SSL_connect(ssl) != 1) return fail("handshake failed");

  char request[512];
  int n = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nhost: %s\r\naccept: */*\r\n\r\n",
                   path, host);
  if (n <= 0 || (size_t)n >= sizeof request || SSL_write(ssl, request, n) != n)
    return fail("write failed");

  static struct floor_response r;
  int progress = FLOOR_MORE;
  while (progress != FLOOR_DONE) {
    char* at;
    size_t room, got = 0;
    floor_target(&r, &at, &room);
    if (SSL_read_ex(ssl, at, room, &got) != 1) return fail("response cut short");
    progress = floor_received(&r, got);
    if (progress == FLOOR_FAILED) return fail(r.error);
  }
  return floor_print_amount(&r);
}
