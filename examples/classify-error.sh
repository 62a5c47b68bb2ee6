#!/bin/sh
# Turns spotquote's error line into a short reason: one word for the class
# (network, TLS, proxy, HTTP, document, amount, or other), a colon, and a few
# words about the cause.
#
#   err=$(spotquote 2>&1 >/dev/null) || printf '%s\n' "$err" | classify-error.sh
#   network: name lookup failed: Temporary failure in name resolution
#
# With --transient it prints nothing and answers whether another run may
# succeed: status 0 for a transient failure (the network, a time limit, a
# proxy, a connection that broke), 1 for a permanent one (a certificate the
# trust store does not accept, an answer that is not the price document, an
# amount that is not a number, too many redirects, anything not recognised),
# which a retry would only repeat.
#
# Reads the first line of standard input. The line shows the failure chain from
# the outside in, so the patterns look at the part that names the cause.
case "${1:-}" in
  '') mode=reason ;;
  --transient) mode=transient ;;
  *) echo "usage: classify-error.sh [--transient] <error-line" >&2; exit 2 ;;
esac
IFS= read -r line || true

# The last quoted text on the line, which is usually the system's or OpenSSL's
# own words for the cause.
last_text() {
  printf '%s\n' "$line" | sed -n 's/.*"\([^"]*\)".*/\1/p'
}

# OpenSSL's reason for a failure, else the last quoted text.
reason() {
  case "$line" in
    *'reason: "'*) printf '%s\n' "$line" | sed -n 's/.*reason: "\([^"]*\)".*/\1/p' ;;
    *) last_text ;;
  esac
}

classify() {
case "$line" in
  *'ExchangeError(Connect, ConnectError("dns error"'*)
    echo "network: name lookup failed: $(last_text | sed 's/^failed to lookup address information: //')" ;;
  *'ExchangeError(Connect, ConnectError('*)
    echo "network: no connection: $(last_text)" ;;
  *'ExchangeError(Connect, Ssl('*'X509VerifyResult { code: 0,'*)
    echo "TLS: handshake failed: $(reason)" ;;
  *'ExchangeError(Connect, Ssl('*)
    echo "TLS: certificate not accepted: $(last_text)" ;;
  *'ExchangeError(Connect, "'*)
    echo "proxy: $(last_text)" ;;
  *'kind: Request, '*'source: TimedOut }')
    echo "network: no answer within 30 seconds" ;;
  *'kind: Decode, source: TimedOut }')
    echo "network: the answer did not arrive within 30 seconds" ;;
  *'kind: Redirect, '*)
    echo "HTTP: too many redirects" ;;
  *'kind: Builder, url: '*'source: BadScheme }')
    echo "HTTP: redirected to a URL that is not http or https" ;;
  *'kind: Request, '*'source: ExchangeError(IncompleteMessage) }')
    echo "HTTP: the connection closed before the answer" ;;
  *'kind: Request, '*'source: ExchangeError(Io, '*)
    echo "HTTP: the connection broke: $(reason)" ;;
  *'kind: Request, '*'source: ExchangeError(Parse('*)
    echo "HTTP: not an HTTP/1.1 answer: $(printf '%s\n' "$line" | sed 's/.*source: ExchangeError(\(Parse(.*)\)) }$/\1/')" ;;
  *'kind: Request, '*'source: ExchangeError('*)
    echo "HTTP: the exchange broke: $(printf '%.60s' "${line##*source: }")" ;;
  *'kind: Builder, source: '*)
    echo "other: the client could not start: $(last_text)" ;;
  *'kind: Body, '*'response body larger than'*)
    echo "HTTP: the body is too large" ;;
  *'kind: Body, '*)
    echo "HTTP: the body was cut short or broken" ;;
  *'kind: Decode, source: Error("'*)
    echo "document: $(printf '%s\n' "$line" | sed 's/.*source: Error("\(.*\)", line: \([0-9]*\), column: \([0-9]*\)) }$/\1 at line \2, column \3/')" ;;
  *'ParseFloatError { kind: Empty }'*)
    echo "amount: empty" ;;
  *'ParseFloatError { kind: Invalid }'*)
    echo "amount: not a decimal number" ;;
  *'AmountOutOfRange { value: '*)
    value=${line##*value: }
    echo "amount: not a price: ${value% \}}" ;;
  *)
    echo "other: $(printf '%.80s' "$line")" ;;
esac
}

reason=$(classify)
if [ "$mode" = reason ]; then
  printf '%s\n' "$reason"
  exit 0
fi
case "$reason" in
  'proxy: proxy authentication required' | 'proxy: '*'without the ICU library') exit 1 ;;
  network:* | proxy:* | 'TLS: handshake failed'* | 'HTTP: the connection '* | \
    'HTTP: the body was cut short or broken') exit 0 ;;
  *) exit 1 ;;
esac
