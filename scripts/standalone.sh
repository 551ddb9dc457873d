#!/usr/bin/env bash
# Builds the standalone client, for machines without Debian's libraries: build-standalone/tesmor,
# linked statically with every library but glibc (OpenSSL, nghttp2, c-ares, zlib, protobuf,
# libstdc++, libgcc), from the static libraries Debian ships in the -dev packages; then packs
# the release tarball
#   build-pkg/tesmor-<version>-linux-<arch>.tar.gz
# holding tesmor-<version>-linux-<arch>/ with bin/tesmor (without debugging information, with
# its symbol table), its manual page, shell completions and changelog under share/ (as
# `cmake --install` lays them out: extract it into /usr/local with --strip-components=1), and
# LICENSE: tesmor's licence followed by the copyright file of every Debian package whose code
# the binary carries.
#
#   bash scripts/standalone.sh          build and pack
#   bash scripts/standalone.sh check    also run the end-to-end suites of build/ (built here
#                                       when missing) against the binary in the tarball
#
# The binary reads OpenSSL's configuration from Debian's /usr/lib/ssl/openssl.cnf (OPENSSLDIR
# of the static libcrypto, as of the shared one) and the trusted roots from the usual places,
# as the package does; OpenSSL's default provider is built into libcrypto, so nothing is
# loaded at run time. The tarball's bytes follow from the tree and the compiler (file times
# from debian/changelog's date, sorted names, no owner names).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-standalone
out=$root/build-pkg
version=$(sed -n 's/^project(tesmor VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture 2>/dev/null || uname -m)
name=tesmor-$version-linux-$arch
jobs=$(($(nproc) < 8 ? $(nproc) : 8))

# The package's hardening (debian/rules: hardening=+all), so the two builds differ in linking
# alone.
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTESMOR_BENCH=OFF \
  -DTESMOR_STAND_IN=OFF -DTESMOR_STANDALONE=ON -DTESMOR_STATIC_CXX_RUNTIME=ON -DTESMOR_WERROR=ON \
  -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" >/dev/null
cmake --build "$build" -j"$jobs" --target tesmor tesmor_docs >/dev/null

# Nothing but glibc may be loaded.
needed=$(readelf -d "$build/tesmor" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
for lib in $needed; do
  case $lib in
    libc.so.* | libm.so.* | ld-linux*) ;;
    *) echo "standalone: build-standalone/tesmor still needs $lib" >&2; exit 1 ;;
  esac
done
# OpenSSL's configuration and default certificate places must be Debian's (OPENSSLDIR, and
# the certificate file and directory under it).
texts=$(strings -a "$build/tesmor")
for path in /usr/lib/ssl /usr/lib/ssl/cert.pem /usr/lib/ssl/certs; do
  if ! grep -qxF "$path" <<<"$texts"; then
    echo "standalone: the static libcrypto does not name $path (OPENSSLDIR)" >&2
    exit 1
  fi
done

# The Debian package whose file PATH is, and that package's copyright file.
owner() { dpkg-query --search "$(realpath "$1")" | sed 's/:.*//' | head -n1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
# What the binary carries besides our own code: each library's archive (or header, for the
# header-only JSON parser), and glibc's start files and libc_nonshared.a, which every program
# linked with glibc holds.
carried=(
  "OpenSSL|$(cache OPENSSL_SSL_LIBRARY)"
  "nghttp2|$(cache TESMOR_NGHTTP2_ARCHIVE)"
  "c-ares|$(cache TESMOR_CARES_ARCHIVE)"
  "zlib|$(cache ZLIB_LIBRARY_RELEASE)"
  "Protocol Buffers|$(cache TESMOR_PROTOBUF_ARCHIVE)"
  "nlohmann-json|/usr/include/nlohmann/json.hpp"
  "libstdc++|$(g++ -print-file-name=libstdc++.a)"
  "libgcc|$(g++ -print-file-name=libgcc_eh.a)"
  "GNU C Library (start files, libc_nonshared.a)|$(gcc -print-file-name=libc_nonshared.a)"
)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
dir=$stage/$name
cmake --install "$build" --component client --prefix "$dir" >/dev/null
# The debugging information goes; the symbol table stays, so that the trace of an abort names
# the functions it went through, as in build/ (the package strips it and ships it in -dbgsym).
strip --strip-debug "$dir/bin/tesmor"
# The installed copyright file speaks of the package's binary; LICENSE covers this one.
rm "$dir/share/doc/tesmor/copyright"
{
  echo "tesmor $version, standalone build for linux-$arch"
  echo
  echo "tesmor is licensed under the Apache License, Version 2.0, given below. This binary"
  echo "also holds the code of the libraries listed after it, each under its own terms, as"
  echo "stated by the Debian package it was built from."
  echo
  cat LICENSE
  for entry in "${carried[@]}"; do
    lib=${entry%%|*}
    file=${entry#*|}
    pkg=$(owner "$file")
    copyright=/usr/share/doc/$pkg/copyright
    [ -f "$copyright" ] || { echo "standalone: no $copyright for $lib" >&2; exit 1; }
    echo
    echo "================================================================================"
    echo "$lib: Debian package $pkg $(dpkg-query --show --showformat='${Version}' "$pkg")"
    echo "================================================================================"
    echo
    cat "$copyright"
  done
} >"$dir/LICENSE"

mkdir -p "$out"
epoch=$(date -d "$(dpkg-parsechangelog --show-field Date)" +%s)
tar --create --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
  --directory="$stage" "$name" | gzip -9n >"$out/$name.tar.gz"
echo "$out/$name.tar.gz"

[ "${1:-}" = check ] || exit 0
# The end-to-end suites of build/ against the binary as the tarball holds it.
start=$SECONDS
cmake -S . -B build -DBUILD_TESTING=ON -DTESMOR_WERROR=ON >/dev/null
cmake --build build -j"$jobs" >/dev/null
mkdir "$stage/check"
tar --extract --file="$out/$name.tar.gz" --directory="$stage/check"
(cd build && TESMOR_TEST_CLIENT=$stage/check/$name/bin/tesmor \
  ctest --output-on-failure --no-tests=error -j"$jobs" -R '_e2e_test$')
echo "standalone: the end-to-end suites passed against $name/bin/tesmor" \
  "($((SECONDS - start)) s)"
