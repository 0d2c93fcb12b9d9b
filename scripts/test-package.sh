#!/usr/bin/env bash
# test-package.sh - tries vesk the way its users get it.  Builds vesk for
# the prefix /usr (build/package) and makes the Debian packages with CPack,
# then builds and runs the programs of tests/consumers against three
# installations:
#   install tree  `cmake --install` into an empty temporary prefix, with only
#                 PKG_CONFIG_PATH and CMAKE_PREFIX_PATH pointing there (and
#                 LD_LIBRARY_PATH to run what pkg-config linked);
#   build tree    the CMake project through -Dvesk_DIR=build/package;
#   packages      libvesk1, libvesk-dev and vesktool installed with dpkg -i,
#                 and removed with dpkg -r (and --purge) at the end.
# The programs: native.c through `pkg-config --cflags --libs vesk`, the same
# linked statically through `pkg-config --static`, ndbm_prog.c and
# tests/c/compat_drop_in.c through `pkg-config --cflags --libs vesk-compat`
# alone, and the CMake project tests/consumers/cmake through
# find_package(vesk) (vesk::vesk, vesk::vesk_static, vesk::compat,
# vesk::compat_static).  Run as root, the programs run as the unprivileged
# uid 65534 in a directory of its own.  The man pages are rendered with
# `man` from the install tree and from the packages.
#
# Ends with "test-package: N passed, N failed, N skipped"; the exit status
# is non-zero when a check failed.  As root (CI) or with sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
build=$src/build/package
packages=(vesktool libvesk-dev libvesk1)
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-package.XXXXXX")
chmod 755 "$work" # the unprivileged user runs the programs built in it
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
user=65534
passed=0 failed=0 skipped=0
debs_installed=0

cleanup() {
  if [ "$debs_installed" = 1 ]; then $SUDO dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# check NAME COMMAND...: runs the command, reports and counts its result.
check() {
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then
    passed=$((passed + 1))
    echo "ok: $name"
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
    printf '%s\n' "$out" | sed 's/^/    /'
  fi
}
skip() {
  skipped=$((skipped + 1))
  echo "skipped: $1"
}

# run_program PROGRAM: runs a consumer program in a fresh directory; as
# root, as the unprivileged user (when drop=1), the way a user would.
drop=1
run_program() {
  local dir
  dir=$(mktemp -d "$work/run.XXXXXX")
  if [ "$(id -u)" -eq 0 ] && [ "$drop" = 1 ]; then
    chown "$user:$user" "$dir"
    chmod 755 "$dir"
    setpriv --reuid="$user" --regid="$user" --clear-groups -- env LD_LIBRARY_PATH="${run_libs:-}" "$1" "$dir"
  else
    env LD_LIBRARY_PATH="${run_libs:-}" "$1" "$dir"
  fi
}
# build_c OUTPUT SOURCE PACKAGE: a C program built with the package's flags alone.
build_c() {
  # shellcheck disable=SC2046 # the flags are words
  cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$1" "$2" $(pkg-config --cflags --libs "$3")
}
# build_static OUTPUT SOURCE PACKAGE: the same, linked statically through
# pkg-config --static; the program must need no shared library at all.
build_static() {
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -Wpedantic -Werror -static -o "$1" "$2" $(pkg-config --static --cflags --libs "$3") || return 1
  if readelf -d "$1" | grep -q NEEDED; then readelf -d "$1"; return 1; fi
}
# no_warnings COMMAND...: the command succeeds and writes nothing to standard error.
no_warnings() {
  local err
  err=$("$@" 2>&1 >/dev/null) || { printf '%s\n' "$err"; return 1; }
  [ -z "$err" ] || { printf '%s\n' "$err"; return 1; }
}
# equals WANT COMMAND...: the command's output is WANT.
equals() {
  local want=$1 got
  shift
  got=$("$@") || return 1
  [ "$got" = "$want" ] || { echo "got '$got', want '$want'"; return 1; }
}

# try_pkg_config LABEL: the pkg-config consumers against what pkg-config finds now.
try_pkg_config() {
  local label=$1 bin=$work/pc-$1
  mkdir -p "$bin"
  check "$label: pkg-config vesk builds native.c" build_c "$bin/native" tests/consumers/native.c vesk
  check "$label: native runs" run_program "$bin/native"
  check "$label: pkg-config --static vesk links native.c statically" \
    build_static "$bin/native-static" tests/consumers/native.c vesk
  check "$label: the static native runs" run_program "$bin/native-static"
  check "$label: pkg-config vesk-compat builds ndbm_prog.c" build_c "$bin/ndbm_prog" tests/consumers/ndbm_prog.c vesk-compat
  check "$label: ndbm_prog runs" run_program "$bin/ndbm_prog"
  check "$label: pkg-config vesk-compat builds tests/c/compat_drop_in.c" \
    build_c "$bin/compat_drop_in" tests/c/compat_drop_in.c vesk-compat
  check "$label: compat_drop_in runs" run_program "$bin/compat_drop_in"
  check "$label: pkg-config --static vesk-compat links ndbm_prog.c statically" \
    build_static "$bin/ndbm_prog-static" tests/consumers/ndbm_prog.c vesk-compat
  check "$label: the static ndbm_prog runs" run_program "$bin/ndbm_prog-static"
}
# try_cmake LABEL VESK_DIR [CMAKE ARGUMENTS...]: the CMake consumer; find_package
# must find the package in VESK_DIR.
cmake_consumer() {
  local b=$1 want=$2 got
  shift 2
  cmake -S tests/consumers/cmake -B "$b" "$@" >/dev/null || return 1
  got=$(sed -n 's/^vesk_DIR:[A-Z]*=//p' "$b/CMakeCache.txt")
  [ "$(realpath "$got")" = "$(realpath "$want")" ] || { echo "found vesk in $got, not $want"; return 1; }
  cmake --build "$b" -j "$jobs"
}
try_cmake() {
  local label=$1 want=$2 b=$work/cmake-$1
  shift 2
  check "$label: find_package(vesk) finds $want and builds the CMake consumer" cmake_consumer "$b" "$want" "$@"
  for p in native native_static ndbm_prog ndbm_prog_static; do
    check "$label: the CMake consumer's $p runs" run_program "$b/$p"
  done
}
# man_pages LABEL MAN-ARGUMENTS...: vesktool(1), vesk(3) and vesk_compat(3)
# render without a warning, and `man dbm_open` and `man dbminit` find the last.
man_pages() {
  local label=$1
  shift
  check "$label: man renders vesktool(1) without a warning" no_warnings env MANWIDTH=80 man --warnings "$@" 1 vesktool
  check "$label: man renders vesk(3) without a warning" no_warnings env MANWIDTH=80 man --warnings "$@" 3 vesk
  check "$label: man renders vesk_compat(3) without a warning" no_warnings env MANWIDTH=80 man --warnings "$@" 3 vesk_compat
  for call in dbm_open dbminit; do
    check "$label: man $call finds vesk_compat(3)" sh -c 'MANWIDTH=80 man "$@" | grep -q "^VESK_COMPAT(3)"' sh "$@" "$call"
  done
}

echo "=== build for the prefix /usr, and the Debian packages"
cmake --preset default -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DVESK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB)
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
debs=()
for p in "${packages[@]}"; do debs+=("$(ls "$build"/"${p}"_*.deb)"); done

echo "=== install tree: cmake --install into an empty prefix"
prefix=$work/prefix
check "cmake --install --prefix into an empty directory" cmake --install "$build" --prefix "$prefix"
installed_files() {
  local f missing=0
  for f in bin/vesktool include/vesk.h include/vesk/compat/ndbm.h include/vesk/compat/dbm.h \
           include/vesk/compat/vesk_compat.h "$libdir"/libvesk.so.1.8.0 "$libdir"/libvesk.so.1 "$libdir"/libvesk.so \
           "$libdir"/libvesk.a "$libdir"/libveskcompat.so.1.8.0 "$libdir"/libveskcompat.so.1 "$libdir"/libveskcompat.so \
           "$libdir"/libveskcompat.a "$libdir"/pkgconfig/vesk.pc "$libdir"/pkgconfig/vesk-compat.pc \
           "$libdir"/cmake/vesk/vesk-config.cmake "$libdir"/cmake/vesk/vesk-config-version.cmake \
           "$libdir"/cmake/vesk/vesk-targets.cmake share/man/man1/vesktool.1 share/man/man3/vesk.3 \
           share/man/man3/vesk_compat.3 share/man/man3/dbm_open.3 share/man/man3/dbminit.3 \
           share/doc/vesk/LICENSE; do
    [ -e "$prefix/$f" ] || { echo "missing: $f"; missing=1; }
  done
  [ "$(readlink "$prefix/$libdir/libvesk.so.1")" = libvesk.so.1.8.0 ] || { echo "libvesk.so.1 is no link to libvesk.so.1.8.0"; missing=1; }
  return $missing
}
check "install tree: the libraries, headers, package files and man pages are in place" installed_files
check "install tree: SONAME libvesk.so.1" equals libvesk.so.1 \
  sh -c "readelf -d '$prefix/$libdir/libvesk.so.1.8.0' | awk -F'[][]' '/[(]SONAME[)]/ { print \$2 }'"
check "install tree: SONAME libveskcompat.so.1" equals libveskcompat.so.1 \
  sh -c "readelf -d '$prefix/$libdir/libveskcompat.so.1.8.0' | awk -F'[][]' '/[(]SONAME[)]/ { print \$2 }'"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig CMAKE_PREFIX_PATH=$prefix
check "install tree: vesk.pc names the prefix of the installation" equals "$prefix" pkg-config --variable=prefix vesk
run_libs=$prefix/$libdir try_pkg_config install-tree
try_cmake install-tree "$prefix/$libdir/cmake/vesk"
man_pages install-tree -M "$prefix/share/man"
unset PKG_CONFIG_PATH CMAKE_PREFIX_PATH

echo "=== build tree: find_package through vesk_DIR"
drop=0 # the build tree may lie where the unprivileged user cannot reach
try_cmake build-tree "$build" -Dvesk_DIR="$build"
drop=1

echo "=== the Debian packages: dpkg -i, the consumers, dpkg -r"
deb_depends() { # the runtime packages' dependencies, computed by dpkg-shlibdeps
  local d dep
  for d in "${debs[@]}"; do
    case "$d" in *libvesk-dev_*) continue ;; esac
    for dep in libc6 libstdc++6 libgcc-s1; do
      dpkg-deb -f "$d" Depends | grep -q "\\b$dep\\b" || { echo "$(basename "$d") does not depend on $dep"; return 1; }
    done
  done
}
check "the packages depend on libc6, libstdc++6 and libgcc-s1" deb_depends
stripped_archives() { # the static libraries of libvesk-dev carry no debug information
  local d dir a
  d=$(printf '%s\n' "${debs[@]}" | grep libvesk-dev_)
  dir=$(mktemp -d "$work/deb.XXXXXX")
  dpkg-deb -x "$d" "$dir"
  for a in libvesk.a libveskcompat.a; do
    [ -e "$dir/usr/$libdir/$a" ] || { echo "$a is not in $(basename "$d")"; return 1; }
    if readelf -S "$dir/usr/$libdir/$a" | grep -q '\.debug_'; then echo "$a carries debug information"; return 1; fi
  done
}
check "libvesk-dev: the static libraries are stripped of debug information" stripped_archives
if [ "$(id -u)" -ne 0 ] && ! sudo -n true 2>/dev/null; then
  skip "the Debian packages: installing them needs root or sudo"
else
  for p in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      echo "note: $p is installed already (an earlier run?); removing it first"
      $SUDO dpkg --purge "$p" >/dev/null
    fi
  done
  debs_installed=1
  check "dpkg -i installs ${packages[*]}" $SUDO dpkg -i "${debs[@]}"
  check "packages: pkg-config finds vesk $version in /usr" equals "/usr $version" \
    sh -c 'echo "$(pkg-config --variable=prefix vesk) $(pkg-config --modversion vesk)"'
  run_libs="" try_pkg_config packages
  loaded_from() { # the file of libvesk.so.1 that the loader gives PROGRAM
    local path
    path=$(ldd "$1" | awk '$1 == "libvesk.so.1" { print $3 }')
    [ -n "$path" ] && realpath "$path"
  }
  check "packages: the loader finds /usr/$libdir/libvesk.so.1" \
    equals "$(realpath -m "/usr/$libdir/libvesk.so.1.8.0")" loaded_from "$work/pc-packages/native"
  try_cmake packages "/usr/$libdir/cmake/vesk"
  tool_round_trip() {
    local dir db
    dir=$(mktemp -d "$work/run.XXXXXX")
    db=$dir/t.db
    [ "$(command -v vesktool)" = /usr/bin/vesktool ] || { echo "vesktool on the PATH: $(command -v vesktool)"; return 1; }
    vesktool -q create "$db" && vesktool -q store "$db" key value &&
      [ "$(vesktool fetch "$db" key)" = value ] && vesktool -q verify "$db"
  }
  check "packages: vesktool on the PATH creates, stores, fetches and verifies" tool_round_trip
  if [ -e /usr/share/man/man1/vesktool.1 ] || [ -e /usr/share/man/man1/vesktool.1.gz ]; then
    man_pages packages
  else
    skip "packages: man pages (dpkg leaves out /usr/share/man on this machine; see /etc/dpkg/dpkg.cfg.d)"
  fi
  check "dpkg -r removes ${packages[*]}" $SUDO dpkg -r "${packages[@]}"
  # libvesk1's maintainer scripts (ldconfig) keep its record until a purge.
  check "dpkg --purge drops the packages' records" $SUDO dpkg --purge "${packages[@]}"
  debs_installed=0
  gone() {
    local p
    for p in "${packages[@]}"; do
      if dpkg-query -W "$p" >/dev/null 2>&1; then echo "dpkg still knows $p: $(dpkg-query -W -f='${Status}' "$p")"; return 1; fi
    done
    for f in /usr/include/vesk.h /usr/include/vesk/compat/ndbm.h "/usr/$libdir/libvesk.so.1" "/usr/$libdir/libvesk.a" \
             "/usr/$libdir/pkgconfig/vesk.pc" "/usr/$libdir/cmake/vesk" /usr/bin/vesktool; do
      [ ! -e "$f" ] || { echo "$f is still there"; return 1; }
    done
    if pkg-config --exists vesk; then echo "pkg-config still finds vesk"; return 1; fi
  }
  check "packages: nothing of vesk is left after dpkg -r" gone
fi

echo "test-package: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
