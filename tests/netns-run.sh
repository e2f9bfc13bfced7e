#!/bin/sh
# SPDX-FileCopyrightText: The Vistrel developers
# SPDX-License-Identifier: MIT
# Runs a test in a network namespace of its own with only loopback up, so
# that it has the dictionary's default port to itself: nothing else on the
# machine can listen there before it, or reach what it serves. X servers the
# test starts are reached through abstract sockets, which belong to the
# namespace too, so the test and everything it starts must run inside.
#
# Usage: netns-run.sh PROGRAM [ARGUMENTS...]
#
# Where no namespace can be made (not root, and no user namespaces), the test
# fails under CI (CI=true) and is skipped (exit code 77) elsewhere.
set -u
if [ $# -eq 0 ]; then
  echo "usage: netns-run.sh PROGRAM [ARGUMENTS...]" >&2
  exit 2
fi

if unshare -n true 2>/dev/null; then
  flags=-n
elif unshare -rn true 2>/dev/null; then
  # Without root: a user namespace of our own makes us root in it.
  flags=-rn
else
  message="netns-run.sh: cannot make a network namespace for ${1##*/} (unshare -n needs root, unshare -rn user namespaces)"
  if [ "${CI:-}" = true ]; then
    echo "$message" >&2
    exit 1
  fi
  echo "$message; skipping it" >&2
  exit 77
fi

exec unshare $flags sh -c '
  if ! ip link set lo up; then
    echo "netns-run.sh: cannot bring loopback up in the new network namespace" >&2
    exit 1
  fi
  exec "$@"' netns-run.sh "$@"
