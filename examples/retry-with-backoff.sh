#!/bin/sh
# Runs spotquote until it prints a price, waiting twice as long after each
# failure. Only a transient failure is retried (exit status 1 with an error
# line that classify-error.sh --transient accepts: offline, a time limit, a
# proxy down, a connection that broke); a permanent one (a certificate not
# trusted, an answer that is not the price document) and any other status
# are passed on at once.
#
#   examples/retry-with-backoff.sh            # up to 5 runs, waits 1, 2, 4, 8 s
#   ATTEMPTS=3 FIRST_WAIT=10 examples/retry-with-backoff.sh
#   0 * * * * SPOTQUOTE=/usr/local/bin/spotquote /usr/local/share/doc/spotquote/examples/retry-with-backoff.sh >>/var/tmp/btc.log
#
# The program is $SPOTQUOTE, else the first spotquote on PATH (cron's PATH is
# only /usr/bin:/bin). The price goes to standard output; the error line of
# each failed run goes to standard error.
here=$(dirname "$0")
spotquote=${SPOTQUOTE:-spotquote}
attempts=${ATTEMPTS:-5}
wait=${FIRST_WAIT:-1}

n=1
while :; do
  # The price goes straight to standard output (descriptor 3 here), only the
  # error line is captured.
  { err=$("$spotquote" 2>&1 >&3 3>&-); } 3>&1
  status=$?
  if [ -n "$err" ]; then printf '%s\n' "$err" >&2; fi
  if [ "$status" -ne 1 ] || [ "$n" -ge "$attempts" ]; then
    exit "$status"
  fi
  if ! printf '%s\n' "$err" | "$here/classify-error.sh" --transient; then
    echo "retry-with-backoff: run $n of $attempts failed for good ($(printf '%s\n' "$err" |
      "$here/classify-error.sh")); not retried" >&2
    exit 1
  fi
  echo "retry-with-backoff: run $n of $attempts failed; next in ${wait}s" >&2
  sleep "$wait"
  wait=$(awk -v w="$wait" 'BEGIN { print w * 2 }')
  n=$((n + 1))
done
