/* The response side of the floor clients (floor_client.c and
 * threaded_floor_client.c): collects the head, then the whole body in memory
 * (content-length or chunked), and finds the amount. No checks beyond what a
 * well-behaved server needs: this is the least work, not a second client.
 *
 * Use: floor_read_target() says where the next read goes and how much fits;
 * floor_received() takes the count read there and reports progress. A body
 * with a content-length is read straight into its buffer; chunked data is
 * read into a staging buffer and its pieces copied to the body. The body is
 * an anonymous mapping advised to huge pages from 2 MiB on, as spotquote's
 * body buffer is, so that both pay the same page faults for holding it. */
#ifndef FLOOR_RESPONSE_H
#define FLOOR_RESPONSE_H

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

enum { FLOOR_HEAD_MAX = 65536, FLOOR_STAGING = 65536 };

enum floor_progress { FLOOR_FAILED = -1, FLOOR_MORE = 0, FLOOR_HEAD = 1, FLOOR_DONE = 2 };

enum floor_chunk_state {
  CHUNK_SIZE,
  CHUNK_EXTENSION,
  CHUNK_SIZE_LF,
  CHUNK_DATA,
  CHUNK_DATA_CR,
  CHUNK_DATA_LF,
  CHUNK_TRAILER_START,
  CHUNK_TRAILER_LINE,
  CHUNK_END_LF
};

struct floor_response {
  char head[FLOOR_HEAD_MAX + 1];
  size_t head_len;
  size_t head_end; /* offset just after the blank line; 0 while the head is incomplete */
  int chunked;
  size_t length; /* content-length */
  char* body;    /* NUL-terminated once complete */
  size_t body_len, body_cap;
  enum floor_chunk_state state;
  size_t chunk_left;
  char* staging;
  const char* error;
};

static void floor_target(struct floor_response* r, char** at, size_t* room) {
  if (r->head_end == 0) {
    *at = r->head + r->head_len;
    *room = FLOOR_HEAD_MAX - r->head_len;
  } else if (r->chunked) {
    *at = r->staging;
    *room = FLOOR_STAGING;
  } else {
    *at = r->body + r->body_len;
    *room = r->length - r->body_len;
  }
}

enum { FLOOR_HUGE_PAGE = 2 << 20 };

/* A mapping of cap bytes, or grown to cap (old_cap > 0); NULL on failure. */
static char* floor_map(char* old, size_t old_cap, size_t cap) {
  void* p = old == NULL
                ? mmap(NULL, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                : mremap(old, old_cap, cap, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return NULL;
  if (cap >= FLOOR_HUGE_PAGE) madvise(p, cap, MADV_HUGEPAGE);
  return p;
}

static int floor_append(struct floor_response* r, const char* p, size_t n) {
  if (r->body_len + n + 1 > r->body_cap) {
    size_t cap = r->body_cap * 2;
    while (cap < r->body_len + n + 1) cap *= 2;
    char* grown = floor_map(r->body, r->body_cap, cap);
    if (grown == NULL) return 0;
    r->body = grown;
    r->body_cap = cap;
  }
  memcpy(r->body + r->body_len, p, n);
  r->body_len += n;
  return 1;
}

static int floor_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Decodes n bytes of chunked data; FLOOR_DONE after the last chunk's trailer. */
static int floor_dechunk(struct floor_response* r, const char* p, size_t n) {
  while (n > 0) {
    switch (r->state) {
      case CHUNK_SIZE: {
        int v = floor_hex(*p);
        if (v >= 0)
          r->chunk_left = r->chunk_left * 16 + (size_t)v;
        else if (*p == ';' || *p == ' ' || *p == '\t')
          r->state = CHUNK_EXTENSION;
        else if (*p == '\r')
          r->state = CHUNK_SIZE_LF;
        else
          return r->error = "bad chunk size", FLOOR_FAILED;
        ++p, --n;
        break;
      }
      case CHUNK_EXTENSION:
        if (*p == '\r') r->state = CHUNK_SIZE_LF;
        ++p, --n;
        break;
      case CHUNK_SIZE_LF:
        if (*p != '\n') return r->error = "bad chunk line", FLOOR_FAILED;
        r->state = r->chunk_left == 0 ? CHUNK_TRAILER_START : CHUNK_DATA;
        ++p, --n;
        break;
      case CHUNK_DATA: {
        size_t take = n < r->chunk_left ? n : r->chunk_left;
        if (!floor_append(r, p, take)) return r->error = "out of memory", FLOOR_FAILED;
        p += take, n -= take;
        r->chunk_left -= take;
        if (r->chunk_left == 0) r->state = CHUNK_DATA_CR;
        break;
      }
      case CHUNK_DATA_CR:
      case CHUNK_DATA_LF:
        if (*p != (r->state == CHUNK_DATA_CR ? '\r' : '\n'))
          return r->error = "bad chunk end", FLOOR_FAILED;
        r->state = r->state == CHUNK_DATA_CR ? CHUNK_DATA_LF : CHUNK_SIZE;
        ++p, --n;
        break;
      case CHUNK_TRAILER_START:
        r->state = *p == '\r' ? CHUNK_END_LF : CHUNK_TRAILER_LINE;
        ++p, --n;
        break;
      case CHUNK_TRAILER_LINE:
        if (*p == '\n') r->state = CHUNK_TRAILER_START;
        ++p, --n;
        break;
      case CHUNK_END_LF:
        if (*p != '\n') return r->error = "bad trailer end", FLOOR_FAILED;
        r->body[r->body_len] = '\0';
        return FLOOR_DONE;
    }
  }
  return FLOOR_MORE;
}

/* The head is complete: picks the framing and moves what came after it. */
static int floor_head_done(struct floor_response* r) {
  r->head[r->head_end - 2] = '\0'; /* searches stop at the blank line */
  const char* te = strcasestr(r->head, "\r\ntransfer-encoding:");
  const char* cl = strcasestr(r->head, "\r\ncontent-length:");
  size_t rest = r->head_len - r->head_end;
  if (te != NULL && strstr(te, "chunked") != NULL) {
    r->chunked = 1;
    r->body_cap = 1 << 20;
    r->staging = malloc(FLOOR_STAGING);
  } else if (cl != NULL) {
    r->length = strtoull(cl + 17, NULL, 10);
    r->body_cap = r->length + 1;
  } else {
    return r->error = "no content-length", FLOOR_FAILED;
  }
  r->body = floor_map(NULL, 0, r->body_cap);
  if (r->body == NULL || (r->chunked && r->staging == NULL))
    return r->error = "out of memory", FLOOR_FAILED;
  if (r->chunked) {
    int p = floor_dechunk(r, r->head + r->head_end, rest);
    return p == FLOOR_MORE ? FLOOR_HEAD : p;
  }
  if (rest > r->length) rest = r->length;
  memcpy(r->body, r->head + r->head_end, rest);
  r->body_len = rest;
  if (r->body_len < r->length) return FLOOR_HEAD;
  r->body[r->body_len] = '\0';
  return FLOOR_DONE;
}

/* n bytes were read where floor_target pointed. FLOOR_HEAD when the head has
 * just become complete (the body may be too: then FLOOR_DONE). */
static int floor_received(struct floor_response* r, size_t n) {
  if (r->head_end == 0) {
    size_t from = r->head_len > 3 ? r->head_len - 3 : 0;
    r->head_len += n;
    r->head[r->head_len] = '\0';
    char* end = strstr(r->head + from, "\r\n\r\n");
    if (end == NULL)
      return r->head_len == FLOOR_HEAD_MAX ? (r->error = "head too long", FLOOR_FAILED)
                                           : FLOOR_MORE;
    r->head_end = (size_t)(end - r->head) + 4;
    return floor_head_done(r);
  }
  if (r->chunked) return floor_dechunk(r, r->staging, n);
  r->body_len += n;
  if (r->body_len < r->length) return FLOOR_MORE;
  r->body[r->body_len] = '\0';
  return FLOOR_DONE;
}

/* Prints the rounded amount; 0, or 1 if there is none. */
static int floor_print_amount(const struct floor_response* r) {
  const char* amount = strstr(r->body, "\"amount\":\"");
  if (amount == NULL) {
    fprintf(stderr, "floor_client: no amount\n");
    return 1;
  }
  printf("%.0f\n", round(strtod(amount + 10, NULL)));
  return 0;
}

#endif
