/* The floor for a whole-process comparison: the least a client can do for the
 * spot-price fetch with the same OpenSSL. One lookup, one connect, one
 * verified handshake (default verify paths, so SSL_CERT_FILE and SSL_CERT_DIR
 * apply as for spotquote; server name and host check), one request, reads
 * until the announced body is in, then the rounded amount on stdout. No
 * proxies, no redirects, no time limits, no clean-up before exit.
 *
 *   floor_client HOST [PATH]
 *
 * Exit status 0 with the price line, 1 with a short message on failure. */
#include <math.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int fail(const char* what) {
  fprintf(stderr, "floor_client: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: floor_client HOST [PATH]");
  const char* host = argv[1];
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

  static char buf[65536];
  size_t have = 0;
  const char* body = NULL;
  size_t want = 0;
  for (;;) {
    int r = SSL_read(ssl, buf + have, (int)(sizeof buf - 1 - have));
    if (r <= 0) break;
    have += (size_t)r;
    buf[have] = '\0';
    if (body == NULL) {
      char* end = strstr(buf, "\r\n\r\n");
      if (end == NULL) continue;
      body = end + 4;
      const char* cl = strcasestr(buf, "\r\ncontent-length:");
      if (cl == NULL) return fail("no content-length");
      want = strtoul(cl + 17, NULL, 10);
    }
    if ((size_t)(buf + have - body) >= want) break;
  }
  if (body == NULL) return fail("no response");

  const char* amount = strstr(body, "\"amount\":\"");
  if (amount == NULL) return fail("no amount");
  printf("%.0f\n", round(strtod(amount + 10, NULL)));
  return 0;
}
