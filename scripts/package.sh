#!/usr/bin/env bash
# Builds the Debian package of tabulon (the program, its manual page, the
# example workbook and the ODBC table statements; Depends from the libraries
# it links) and says where it is.
#   scripts/package.sh                  in build-package/ (Release, Debian's
#                                       hardening flags, no tests)
#   BUILD_DIR=build scripts/package.sh  from an existing build directory
#   scripts/package.sh -DTABULON_GUI=OFF  further CMake settings (here: no
#                                       window, so no Qt in its Depends)
# Install it with: sudo apt install ./build-package/tabulon_VERSION_ARCH.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/bootstrap.sh
dir=${BUILD_DIR:-build-package}
jobs=${JOBS:-$(nproc)}

if [ -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "$@" >/dev/null
else
  # The compiler and linker flags Debian builds its packages with.
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
  CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
  LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
  export CFLAGS CXXFLAGS LDFLAGS
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTABULON_TESTS=OFF \
    -DTABULON_BENCH=OFF "$@" >/dev/null
fi
cmake --build "$dir" -j "$jobs"
rm -f "$dir"/tabulon_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/tabulon_*.deb)
echo "package: $deb"
echo "install it with: sudo apt install ./$deb"
