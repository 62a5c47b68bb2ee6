#!/bin/sh
# One short line for a status bar (i3blocks, tmux, waybar "custom" modules):
# "BTC 68123" when a price came, else "BTC n/a (network)" with the class of
# the failure. Always exits 0, so the bar keeps the block.
#
#   tmux set -g status-right '#(/path/to/examples/status-bar.sh)'
here=$(dirname "$0")
spotquote=${SPOTQUOTE:-spotquote}

if price=$("$spotquote" 2>"${TMPDIR:-/tmp}/spotquote-status.$$"); then
  echo "BTC $price"
else
  reason=$("$here/classify-error.sh" <"${TMPDIR:-/tmp}/spotquote-status.$$")
  echo "BTC n/a (${reason%%:*})"
fi
rm -f "${TMPDIR:-/tmp}/spotquote-status.$$"
