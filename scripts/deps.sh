#!/usr/bin/env bash
# Installs, from Debian's package registry only, every package that building,
# testing and running Tolvo needs and that this machine does not have yet.
set -euo pipefail

packages=(
	build-essential cmake ninja-build pkg-config git
	g++ clang libclang-rt-14-dev
	libwxgtk3.2-dev libcrypto++-dev zlib1g-dev
	libgtest-dev libgmock-dev googletest libbenchmark-dev
	xvfb xauth openssl rhash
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
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
