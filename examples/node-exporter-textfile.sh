#!/bin/sh
# A Prometheus node-exporter textfile collector: run it from cron or a systemd
# timer, and point node-exporter's --collector.textfile.directory at the same
# folder.
#
#   */5 * * * * SPOTQUOTE=/usr/local/bin/spotquote /usr/local/share/doc/spotquote/examples/node-exporter-textfile.sh /var/lib/node_exporter
#
# The program is $SPOTQUOTE, else the first spotquote on PATH; cron's PATH is
# only /usr/bin:/bin, so set SPOTQUOTE in the crontab when the program lives
# elsewhere (make install puts it in /usr/local/bin).
#
# Writes spotquote.prom there: spotquote_up 1 and spotquote_price_usd after a
# price, spotquote_up 0 alone after a failure (the price is left out rather
# than kept stale). The file is replaced in one rename, so the collector never
# reads half of it. After a failure, spotquote.last-error beside it holds the
# error line (or the shell's word that the program was not found); it stays
# until the next failure replaces it, so its time stamp says when that was.
spotquote=${SPOTQUOTE:-spotquote}
dir=${1:?usage: node-exporter-textfile.sh DIRECTORY}
tmp="$dir/.spotquote.prom.$$"
tmp_error="$dir/.spotquote.last-error.$$"

# The program writes either the price on standard output or its error line on
# standard error, never both, so one capture of the two holds whichever came.
if out=$("$spotquote" 2>&1); then
  up=1
else
  up=0
  printf '%s\n' "$out" >"$tmp_error" && mv -f "$tmp_error" "$dir/spotquote.last-error"
fi
{
  echo "# HELP spotquote_up Whether the last spotquote run printed a price."
  echo "# TYPE spotquote_up gauge"
  echo "spotquote_up $up"
  if [ "$up" -eq 1 ]; then
    echo "# HELP spotquote_price_usd Bitcoin spot price in US dollars, rounded to a whole dollar."
    echo "# TYPE spotquote_price_usd gauge"
    echo "spotquote_price_usd $out"
  fi
} >"$tmp" && mv -f "$tmp" "$dir/spotquote.prom"
status=$?
rm -f "$tmp" "$tmp_error"
exit "$status"
