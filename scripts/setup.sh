#!/usr/bin/env bash
# Installs the Debian packages the project needs (only when something is
# missing) and builds in Release into ./build: the targets named, or
# everything.
#   scripts/setup.sh                    install + configure + build everything
#   scripts/setup.sh ostcli ...         install + configure + build those targets
#   SETUP_NO_BUILD=1 scripts/setup.sh   install only
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config python3 openssl tzdata
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler libabsl-dev
  rapidjson-dev libyaml-cpp-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev libxml2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # dpkg-shlibdeps for the Debian package; man and groff for the page check
  dpkg-dev man-db groff-base
)
packages+=(${SETUP_EXTRA_PACKAGES:-})

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ -n "${SETUP_NO_BUILD:-}" ]; then exit 0; fi

build_dir=${BUILD_DIR:-build}
if [ ! -f "$build_dir/build.ninja" ]; then
  # Each target's sources compiled a few to a unit (cmake/Unity.cmake), and
  # through ccache when it is installed, so that a build in a new folder
  # reuses what an earlier one compiled.
  options=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16)
  if command -v ccache >/dev/null; then
    options+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "${options[@]}" >/dev/null
fi
targets=()
if (($#)); then targets=(--target "$@"); fi
cmake --build "$build_dir" "${targets[@]}" -- -j"$(nproc)"
