#!/usr/bin/env bash
# Every setting the sources read ("SECTION", "Key" in a read of the INI) is one that
# --check knows: an INI holding all of them gets no "not a section/setting this server
# reads" warning. Keeps --check's list in step with the code.
#   known_settings.sh SOURCE_DIR SERVER_BINARY
set -euo pipefail
src=${1:?source dir}
binary=${2:?server binary}
work=$(mktemp -d /tmp/duna-settings.XXXXXX)
trap 'rm -rf "$work"' EXIT

pairs=$(grep -rhoE '(readString|readInteger)\("[A-Za-z0-9_]+", "[A-Za-z0-9_.]+"' "$src/src" |
  sed -E 's/.*\("([^"]+)", "([^"]+)"/\1 \2/' | sort -u)
[ "$(echo "$pairs" | wc -l)" -ge 10 ] || { echo "found too few settings in the sources: $pairs" >&2; exit 1; }
cp "$binary" "$work/srvdunapedido"
{
  for section in $(echo "$pairs" | cut -d' ' -f1 | sort -u); do
    printf '[%s]\r\n' "$section"
    echo "$pairs" | awk -v s="$section" '$1 == s { printf "%s=1\r\n", $2 }'
  done
  # The per-queue keys.
  printf '[IMPRESSAO]\r\nStatus.Cozinha=0\r\nReserva.Cozinha=Bar\r\n'
} > "$work/srvdunapedido.ini"
out=$(CUPS_SERVER=127.0.0.1:1 QT_QPA_PLATFORM=offscreen "$work/srvdunapedido" --check 2>&1 || true)
if echo "$out" | grep -E '^warn config: .*(not a section|not a setting) this server reads'; then
  echo "--check does not know the settings above; the INI was:" >&2
  cat "$work/srvdunapedido.ini" >&2
  exit 1
fi
echo "$(echo "$pairs" | wc -l) settings read by the sources, all known to --check"
