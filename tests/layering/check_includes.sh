#!/usr/bin/env bash
# Dependencies between the folders of src/ point down only:
#   host -> panel -> orders, kitchen, screens, pooler -> service -> dataset -> db -> base
# (orders, kitchen and screens may use dataset and db directly; panel, the manager's
# page, reads what orders and screens keep). Fails, naming the line, when a
# file includes a header of a folder it may not use.
set -euo pipefail
cd "${1:-$(dirname "$0")/../..}/src"
declare -A allowed=(
  [base]="base"
  [db]="db base"
  [dataset]="dataset db base"
  [service]="service dataset db base"
  [pooler]="pooler service dataset db base"
  [orders]="orders service dataset db base"
  [kitchen]="kitchen service dataset db base"
  [screens]="screens service dataset db base"
  [panel]="panel orders screens service dataset db base"
  [host]="host panel orders kitchen screens pooler service dataset db base"
)
bad=0
for dir in */; do
  dir=${dir%/}
  if [ -z "${allowed[$dir]+x}" ]; then
    echo "src/$dir: a folder the layering does not know"; bad=1; continue
  fi
  while IFS= read -r line; do
    file=${line%%:*}
    target=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$line")
    case " ${allowed[$dir]} " in
      *" $target "*) ;;
      *) echo "src/$line: $dir may not include from $target/"; bad=1 ;;
    esac
  done < <(grep -rnE '^#include "[a-z_]+/' "$dir" || true)
done
[ "$bad" -eq 0 ] && echo "layering: every include points down"
exit "$bad"
