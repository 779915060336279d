# Shared by the set-up scripts: the Debian packages the build, the tests and the demo need, installed
# only when missing, and the one configure-and-build step.

SGPANEL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SGPANEL_BUILD="${SGPANEL_BUILD:-$SGPANEL_ROOT/build}"

SGPANEL_PACKAGES=(
  cmake g++ make pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-serialport-dev qt6-qpa-plugins libgl-dev
  libmodbus-dev
  fonts-arphic-uming fontconfig
  xvfb xauth
  socat mbpoll desktop-file-utils
  file dpkg-dev locales
  clang libclang-rt-14-dev
)

sgpanel_missing_packages() {
  local p missing=()
  for p in "${SGPANEL_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  echo "${missing[@]}"
}

sgpanel_install_packages() {
  local missing
  missing=$(sgpanel_missing_packages)
  [ -z "$missing" ] && return 0
  echo "Installing missing packages: $missing"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends $missing
}

sgpanel_build() {
  local werror=OFF
  [ "${CI:-}" = "true" ] && werror=ON
  cmake -S "$SGPANEL_ROOT" -B "$SGPANEL_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSGPANEL_WERROR="$werror"
  cmake --build "$SGPANEL_BUILD" -j"$(nproc)"
}
