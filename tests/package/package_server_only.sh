#!/usr/bin/env bash
# scripts/package on a machine with only the packages of scripts/setup: in a copy of
# the sources (a fresh build/), with the programs and CMake packages that only
# scripts/setup --test brings (those packages and what they alone pull in) out of
# reach, it builds the server alone, nothing of tests/ or bench/, and writes a package
# holding the program.
#   package_server_only.sh SOURCE_DIR
set -euo pipefail
src=${1:?source dir}
tmp=$(mktemp -d /tmp/duna-package-server-only.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

# The two lists of scripts/setup, and every package each pulls in.
lists=$(sed -n -e '/^RUNTIME_PACKAGES=(/,/^)/p' -e '/^TEST_PACKAGES=(/,/^)/p' -e '/^TEST_PACKAGES+=(/p' "$src/scripts/setup")
closure() {
  apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances "$@" 2>/dev/null | sed -n 's/^\([^ <][^ ]*\)$/\1/p' | sed 's/:.*//' | sort -u
}
runtime=$(bash -c "$lists"'; printf "%s\n" "${RUNTIME_PACKAGES[@]}"')
tests=$(bash -c "$lists"'; printf "%s\n" "${TEST_PACKAGES[@]}"')
[ -n "$runtime" ] && [ -n "$tests" ] || { echo "cannot read the package lists of scripts/setup" >&2; exit 1; }
# shellcheck disable=SC2086
only_tests=$(comm -23 <(closure $tests) <(closure $runtime))
echo "$only_tests" | grep -qx libgtest-dev || { echo "libgtest-dev is not among the test-only packages" >&2; exit 1; }

# Their files: no program of theirs on the search path, no CMake package of theirs found.
# shellcheck disable=SC2086
dpkg -L $only_tests 2>/dev/null | sort -u > "$tmp/hidden"
mkdir -p "$tmp/bin" "$tmp/home" "$tmp/src"
sed -e 's|^/bin/|/usr/bin/|' -e 's|^/sbin/|/usr/sbin/|' "$tmp/hidden" > "$tmp/hidden.usr"
ls -1d /usr/local/bin/* /usr/bin/* /usr/sbin/* 2>/dev/null | grep -vxFf "$tmp/hidden.usr" |
  while IFS= read -r f; do
    [ -x "$f" ] && [ ! -e "$tmp/bin/${f##*/}" ] && ln -s "$f" "$tmp/bin/${f##*/}" || true
  done
for tool in git clang gtest-config; do
  [ ! -e "$tmp/bin/$tool" ] || { echo "$tool is still on the search path" >&2; exit 1; }
done
for tool in cmake ninja c++ dpkg-shlibdeps dpkg-deb strip gzip; do
  [ -e "$tmp/bin/$tool" ] || { echo "$tool of scripts/setup's packages is missing from the search path" >&2; exit 1; }
done
packages=$(sed -nE 's#.*/cmake/[^/]*/([A-Za-z0-9_]*)(Config|-config)\.cmake$#\1#p' "$tmp/hidden" | sort -u)
echo "$packages" | grep -qx GTest || { echo "no CMake package GTest among the test-only packages" >&2; exit 1; }
# A first configure of a build folder reads the toolchain file that CMAKE_TOOLCHAIN_FILE
# names: there each of those packages is made unfindable, as if not installed.
for p in $packages; do echo "set(CMAKE_DISABLE_FIND_PACKAGE_$p ON)"; done > "$tmp/without-tests.cmake"

tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$tmp/src" -xf -
if ! deb=$(cd "$tmp/src" && env -i HOME="$tmp/home" PATH="$tmp/bin" LANG=C.UTF-8 DUNA_JOBS="${DUNA_JOBS:-4}" \
             CMAKE_TOOLCHAIN_FILE="$tmp/without-tests.cmake" bash scripts/package 2>"$tmp/package.log" | tail -n1); then
  tail -n 40 "$tmp/package.log" >&2
  echo "scripts/package failed with only the packages of scripts/setup" >&2
  exit 1
fi
cd "$tmp/src"
grep -qx 'DUNA_BUILD_TESTS:BOOL=OFF' build/CMakeCache.txt || { echo "build/ was configured with the tests" >&2; exit 1; }
if ninja -C build -t targets all | grep -E '^(tests|bench)/' | head -n 3 >&2; then
  echo "the package's build has test or benchmark targets (above)" >&2
  exit 1
fi
if find build -path 'build/tests/*' -name '*.o' -o -path 'build/bench/*' -name '*.o' | grep -q .; then
  echo "the package's build compiled tests or benchmarks" >&2
  exit 1
fi
[ -f "$deb" ] || { echo "no package at $deb" >&2; exit 1; }
[ "$(dpkg-deb -f "$deb" Package)" = srvdunapedido ] || { echo "$deb is not the srvdunapedido package" >&2; exit 1; }
contents=$(dpkg-deb -c "$deb")
echo "$contents" | grep -q ' \./usr/lib/srvdunapedido/srvdunapedido$' || { echo "the package holds no program" >&2; exit 1; }
echo "scripts/package with only scripts/setup's packages: $(basename "$deb"), $(echo "$only_tests" | wc -l) test-only packages out of reach"
