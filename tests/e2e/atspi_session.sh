#!/bin/sh
# Inside xvfb-run and dbus-run-session: the accessibility bus of this session, then the command.
set -e
for launcher in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
  if [ -x "$launcher" ]; then
    "$launcher" --launch-immediately &
    bus=$!
    break
  fi
done
trap '[ -n "${bus:-}" ] && kill "$bus" 2>/dev/null || true' EXIT
"$@"
