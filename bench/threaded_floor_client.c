/* The floor of spotquote's architecture: floor_client.c's work (one lookup,
 * one connect, one verified handshake, one request, the whole body in
 * memory, the rounded amount) done with the threads spotquote must have and
 * nothing more:
 *
 *   main thread    starts the worker, queues the request (eventfd), parks on
 *                  a one-shot slot (futex) for the head, then on another for
 *                  the body; then stops the worker (eventfd), joins it, and
 *                  only then prints.
 *   worker         builds the TLS context, then runs a poll loop over its
 *                  eventfd and the socket: a non-blocking connect, handshake,
 *                  write and reads; fills the head slot when the head is in
 *                  and the body slot when the body is.
 *   lookup thread  started by the worker for getaddrinfo; wakes the worker
 *                  through its eventfd when done and is joined when the
 *                  worker stops.
 *
 * No proxies, redirects or time limits, no clean-up beyond the joins.
 *
 *   threaded_floor_client [HOST [PATH]]    (HOST: api.coinbase.com)
 *
 * Exit status 0 with the price line, 1 with a short message on failure. */
#include <errno.h>
#include <linux/futex.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "floor_response.h"

/* A one-shot slot: 0 while empty, then 1 (filled) or 2 (failed), once. */
struct slot {
  _Atomic uint32_t state;
};

static void slot_fill(struct slot* s, uint32_t state) {
  atomic_store_explicit(&s->state, state, memory_order_release);
  syscall(SYS_futex, &s->state, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
}

static uint32_t slot_wait(struct slot* s) {
  uint32_t v;
  while ((v = atomic_load_explicit(&s->state, memory_order_acquire)) == 0)
    syscall(SYS_futex, &s->state, FUTEX_WAIT_PRIVATE, 0, NULL, NULL, 0);
  return v;
}

struct shared {
  int wake; /* the worker's eventfd */
  _Atomic int queued, looked_up, stop;
  const char* host;
  const char* path;
  struct addrinfo* addresses;
  int lookup_status;
  struct slot head, body;
  const char* error;
  struct floor_response response;
};

/* Starts a thread on the caller's CPU, as spotquote does: the new thread
 * inherits a mask of the current CPU only and widens it back at once, so it
 * is not first placed on another, possibly idle and asleep, CPU. */
struct start {
  void* (*run)(void*);
  void* arg;
  cpu_set_t mask;
  int narrowed;
};

static void* started(void* arg) {
  struct start* st = arg;
  if (st->narrowed) sched_setaffinity(0, sizeof st->mask, &st->mask);
  void* (*run)(void*) = st->run;
  void* run_arg = st->arg;
  free(st);
  return run(run_arg);
}

static int start_here(pthread_t* thread, void* (*run)(void*), void* arg) {
  struct start* st = malloc(sizeof *st);
  if (st == NULL) return -1;
  st->run = run;
  st->arg = arg;
  st->narrowed = 0;
#ifndef FLOOR_NO_PLACEMENT
  int cpu = sched_getcpu();
  if (sched_getaffinity(0, sizeof st->mask, &st->mask) == 0 && cpu >= 0 &&
      CPU_ISSET(cpu, &st->mask)) {
    cpu_set_t here;
    CPU_ZERO(&here);
    CPU_SET(cpu, &here);
    st->narrowed = sched_setaffinity(0, sizeof here, &here) == 0;
  }
#endif
  cpu_set_t mask = st->mask;
  int narrowed = st->narrowed;
  int r = pthread_create(thread, NULL, started, st);
  if (narrowed) sched_setaffinity(0, sizeof mask, &mask);
  if (r != 0) free(st);
  return r;
}

static void wake(int fd) {
  uint64_t one = 1;
  if (write(fd, &one, sizeof one) != sizeof one) abort();
}

static void* lookup_main(void* arg) {
  struct shared* s = arg;
  struct addrinfo hints = {0};
  hints.ai_socktype = SOCK_STREAM;
  s->lookup_status = getaddrinfo(s->host, "443", &hints, &s->addresses);
  atomic_store_explicit(&s->looked_up, 1, memory_order_release);
  wake(s->wake);
  return NULL;
}

/* One trip through the loop: waits until `fd` is ready for `events` or the
 * eventfd fires (-1: stop). Returns 1 when the socket is ready, 0 for a wake. */
static int loop_wait(struct shared* s, int fd, short events) {
  struct pollfd p[2] = {{.fd = s->wake, .events = POLLIN}, {.fd = fd, .events = events}};
  for (;;) {
    if (poll(p, fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (p[0].revents & POLLIN) {
      uint64_t count;
      if (read(s->wake, &count, sizeof count) != sizeof count) return -1;
      if (atomic_load(&s->stop)) return -1;
      return 0;
    }
    if (fd >= 0 && p[1].revents) return 1;
  }
}

/* Waits for the SSL call's wish; -1 on failure or stop. */
static int ssl_wait(struct shared* s, SSL* ssl, int fd, int result) {
  int e = SSL_get_error(ssl, result);
  if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return -1;
  return loop_wait(s, fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT) < 0 ? -1 : 0;
}

static const char* fetch(struct shared* s, SSL_CTX* ctx, pthread_t* lookup, int* started) {
  if (start_here(lookup, lookup_main, s) != 0) return "no lookup thread";
  *started = 1;
  while (!atomic_load_explicit(&s->looked_up, memory_order_acquire))
    if (loop_wait(s, -1, 0) < 0) return "stopped";
  if (s->lookup_status != 0 || s->addresses == NULL) return "lookup failed";

  struct addrinfo* ai = s->addresses;
  int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return "no socket";
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return "connect failed";
    int err = 0;
    socklen_t len = sizeof err;
    while (loop_wait(s, fd, POLLOUT) != 1)
      if (atomic_load(&s->stop)) return "stopped";
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return "connect failed";
  }

  SSL* ssl = SSL_new(ctx);
  if (ssl == NULL || SSL_set_tlsext_host_name(ssl, s->host) != 1 ||
      SSL_set1_host(ssl, s->host) != 1 || SSL_set_fd(ssl, fd) != 1)
    return "no session";
  SSL_set_connect_state(ssl);
  int r;
  while ((r = SSL_do_handshake(ssl)) != 1)
    if (ssl_wait(s, ssl, fd, r) < 0) return "handshake failed";

  char request[512];
  int n = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nhost: %s\r\naccept: */*\r\n\r\n",
                   s->path, s->host);
  if (n <= 0 || (size_t)n >= sizeof request) return "request too long";
  size_t written = 0;
  while (SSL_write_ex(ssl, request, (size_t)n, &written) != 1)
    if (ssl_wait(s, ssl, fd, 0) < 0) return "write failed";

  struct floor_response* resp = &s->response;
  for (;;) {
    char* at;
    size_t room, got = 0;
    floor_target(resp, &at, &room);
    if (SSL_read_ex(ssl, at, room, &got) != 1) {
      if (ssl_wait(s, ssl, fd, 0) < 0) return "response cut short";
      continue;
    }
    int progress = floor_received(resp, got);
    if (progress == FLOOR_FAILED) return resp->error;
    if (progress != FLOOR_MORE && atomic_load(&s->head.state) == 0) slot_fill(&s->head, 1);
    if (progress == FLOOR_DONE) {
      slot_fill(&s->body, 1);
      return NULL;
    }
  }
}

static void* worker_main(void* arg) {
  struct shared* s = arg;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const char* error = NULL;
  if (ctx == NULL || SSL_CTX_set_default_verify_paths(ctx) != 1) error = "no context";
  if (ctx != NULL) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  while (error == NULL && !atomic_load_explicit(&s->queued, memory_order_acquire))
    if (loop_wait(s, -1, 0) < 0) error = "stopped";
  pthread_t lookup;
  int lookup_started = 0;
  if (error == NULL) error = fetch(s, ctx, &lookup, &lookup_started);
  if (error != NULL) {
    s->error = error;
    if (atomic_load(&s->head.state) == 0) slot_fill(&s->head, 2);
    slot_fill(&s->body, 2);
  }
  while (!atomic_load(&s->stop))
    if (loop_wait(s, -1, 0) < 0) break;
  if (lookup_started) pthread_join(lookup, NULL);
  return NULL;
}

static struct shared state;

int main(int argc, char** argv) {
  struct shared* s = &state;
  s->host = argc > 1 ? argv[1] : "api.coinbase.com";
  s->path = argc > 2 ? argv[2] : "/v2/prices/spot?currency=USD";
  s->wake = eventfd(0, EFD_CLOEXEC);
  pthread_t worker;
  if (s->wake < 0 || start_here(&worker, worker_main, s) != 0) {
    fprintf(stderr, "threaded_floor_client: no worker\n");
    return 1;
  }
  atomic_store_explicit(&s->queued, 1, memory_order_release);
  wake(s->wake);
  int ok = slot_wait(&s->head) == 1 && slot_wait(&s->body) == 1;
  atomic_store(&s->stop, 1);
  wake(s->wake);
  pthread_join(worker, NULL);
  if (!ok) {
    fprintf(stderr, "threaded_floor_client: %s\n", s->error);
    return 1;
  }
  return floor_print_amount(&s->response);
}
