#!/bin/sh
# A Prometheus node-exporter textfile collector: run it from cron or a systemd
# timer, and point node-exporter's --collector.textfile.directory at the same
# folder.
#
#   */5 * * * * /path/to/examples/node-exporter-textfile.sh /var/lib/node_exporter
#
# Writes spotquote.prom there: spotquote_up 1 and spotquote_price_usd after a
# price, spotquote_up 0 alone after a failure (the price is left out rather
# than kept stale). The file is replaced in one rename, so the collector never
# reads half of it.
spotquote=${SPOTQUOTE:-spotquote}
dir=${1:?usage: node-exporter-textfile.sh DIRECTORY}
tmp="$dir/.spotquote.prom.$$"

{
  echo "# HELP spotquote_up Whether the last spotquote run printed a price."
  echo "# TYPE spotquote_up gauge"
  if price=$("$spotquote" 2>/dev/null); then
    echo "spotquote_up 1"
    echo "# HELP spotquote_price_usd Bitcoin spot price in US dollars, rounded to a whole dollar."
    echo "# TYPE spotquote_price_usd gauge"
    echo "spotquote_price_usd $price"
  else
    echo "spotquote_up 0"
  fi
} >"$tmp" && mv -f "$tmp" "$dir/spotquote.prom"
status=$?
rm -f "$tmp"
exit "$status"
