# Sourced by the scripts: install_missing PACKAGE... installs the Debian packages that are
# not installed yet (as root), quietly.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Node and npm, unless the machine already has them (they may come with it rather than from
# Debian's packages).
install_node() {
  command -v node >/dev/null && command -v npm >/dev/null || install_missing nodejs npm
}

# What configuring and building the program and its tests needs.
build_packages=(cmake ninja-build g++ pkg-config libasio-dev libcli11-dev nlohmann-json3-dev
                libicu-dev libssl-dev libsqlite3-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
                libcsv-dev libeigen3-dev libsodium-dev libcurl4-openssl-dev)
