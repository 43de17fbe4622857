#!/bin/sh
# Fails when the linked loader has a thread-local storage segment: the firmware owns
# TPIDR_EL0, so any TLS access would land in the firmware's memory.
if aarch64-linux-gnu-readelf -lW "$1" | grep -q ' TLS '; then
  echo "error: $1 has a TLS segment" >&2
  exit 1
fi
