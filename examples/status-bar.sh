#!/bin/sh
# One short line for a status bar (i3blocks, tmux, waybar "custom" modules):
# "BTC 68123" when a price came, else "BTC n/a (network)" with the class of
# the failure. Always exits 0, so the bar keeps the block.
#
#   tmux set -g status-right '#(SPOTQUOTE=/usr/local/bin/spotquote /usr/local/share/doc/spotquote/examples/status-bar.sh)'
#
# The program is $SPOTQUOTE, else the first spotquote on PATH (a bar started
# from a desktop session may have a shorter PATH than your shell).
here=$(dirname "$0")
spotquote=${SPOTQUOTE:-spotquote}

# The program writes either the price on standard output or its error line on
# standard error, never both, so one capture of the two holds whichever came.
if out=$("$spotquote" 2>&1); then
  echo "BTC $out"
else
  reason=$(printf '%s\n' "$out" | "$here/classify-error.sh")
  echo "BTC n/a (${reason%%:*})"
fi
