#!/usr/bin/env bash
# Installs, from Debian's package registry only, every package that building,
# testing and running Tolvo needs and that this machine does not have yet.
set -euo pipefail

packages=(
	build-essential cmake ninja-build pkg-config git
	g++ clang libclang-rt-14-dev
	libwxgtk3.2-dev libcrypto++-dev zlib1g-dev
	libgtest-dev libgmock-dev googletest libbenchmark-dev
	flex bison
	# xvfb-run and xauth give the GUI tests a display of their own; they
	# read the screen through libX11. openbox manages the display where
	# maximising or iconising a window matters.
	xvfb xauth libx11-dev openbox openssl rhash
	# The full-disk test mounts a small tmpfs in a private mount namespace
	# (unshare from util-linux, mount from mount).
	util-linux mount
	# The I2P router of the integration test; only ever run inside a network
	# namespace that holds nothing but loopback (tests/net/I2pdIntegrationTest.cpp).
	i2pd iproute2
)

missing=()
for pkg in "${packages[@]}"; do
	status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
	if [ "$status" != "installed" ]; then
		missing+=("$pkg")
	fi
done

if [ ${#missing[@]} -eq 0 ]; then
	exit 0
fi

echo "Installing missing packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
	sudo_cmd=()
elif command -v sudo >/dev/null 2>&1; then
	sudo_cmd=(sudo)
else
	echo "error: packages are missing and this user cannot install them: ${missing[*]}" >&2
	exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# Installing a package must not start its service: i2pd started by its
# package would try to reach the I2P network.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
	printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
	"${sudo_cmd[@]}" chmod 755 "$policy"
	trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
fi
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
