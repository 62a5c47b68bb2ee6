#!/bin/sh
# Runs spotquote until it prints a price, waiting twice as long after each
# failure. Only exit status 1 (a reported failure: offline, a proxy down, a
# broken answer) is retried; anything else is passed on at once.
#
#   examples/retry-with-backoff.sh            # up to 5 runs, waits 1, 2, 4, 8 s
#   ATTEMPTS=3 FIRST_WAIT=10 examples/retry-with-backoff.sh
#
# The price goes to standard output; the error line of each failed run goes to
# standard error.
spotquote=${SPOTQUOTE:-spotquote}
attempts=${ATTEMPTS:-5}
wait=${FIRST_WAIT:-1}

n=1
while :; do
  "$spotquote"
  status=$?
  if [ "$status" -ne 1 ] || [ "$n" -ge "$attempts" ]; then
    exit "$status"
  fi
  echo "retry-with-backoff: run $n of $attempts failed; next in ${wait}s" >&2
  sleep "$wait"
  wait=$(awk -v w="$wait" 'BEGIN { print w * 2 }')
  n=$((n + 1))
done
