# Shared by the set-up scripts: the Debian packages the build, the tests and the demo need, installed
# only when missing, and the one configure-and-build step.

SGPANEL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SGPANEL_BUILD="${SGPANEL_BUILD:-$SGPANEL_ROOT/build}"

SGPANEL_PACKAGES=(
  cmake g++ make pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-serialport-dev qt6-qpa-plugins libgl-dev qt6-l10n-tools
  qt6-translations-l10n
  libmodbus-dev
  fonts-arphic-uming fontconfig
  fonts-liberation2 lintian
  xvfb xauth
  socat mbpoll desktop-file-utils
  file dpkg-dev locales
  clang libclang-rt-14-dev
  python3 python3-jsonschema
  strace
  libpq-dev postgresql
  chromium
  at-spi2-core dbus python3-pyatspi gir1.2-atspi-2.0 xclip
)

# scripts/bench only: the launcher's X libraries (DAMAGE reports the paint), the serial terminal it compares
# with, the clicker.
SGPANEL_BENCH_PACKAGES=(libxcb1-dev libxcb-damage0-dev cutecom xdotool xvfb xauth)

# What building and running the two programs needs, without the test tools: scripts/demo and
# scripts/package install only these. The package additionally needs dpkg-dev and file for its libraries.
SGPANEL_PROGRAM_PACKAGES=(
  cmake g++ make pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-serialport-dev qt6-qpa-plugins libgl-dev qt6-l10n-tools
  qt6-translations-l10n
  libmodbus-dev
  fonts-arphic-uming fonts-liberation2 fontconfig
)

# sgpanel_missing_packages [PACKAGE...]: those of the given packages (default: SGPANEL_PACKAGES) that are
# not installed.
sgpanel_missing_packages() {
  local p missing=() wanted=("$@")
  [ ${#wanted[@]} -eq 0 ] && wanted=("${SGPANEL_PACKAGES[@]}")
  for p in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  echo "${missing[@]}"
}

# sgpanel_install_packages [PACKAGE...]: installs the missing ones (default: SGPANEL_PACKAGES).
sgpanel_install_packages() {
  local missing
  missing=$(sgpanel_missing_packages "$@")
  [ -z "$missing" ] && return 0
  echo "Installing missing packages: $missing"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends $missing
}

# sgpanel_build_suite DIR BUILD_TYPE [CMAKE_ARG...]: the whole tree with its tests; warnings are errors
# under CI.
sgpanel_build_suite() {
  local dir="$1" type="$2" werror=OFF
  shift 2
  [ "${CI:-}" = "true" ] && werror=ON
  cmake -S "$SGPANEL_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DSGPANEL_WERROR="$werror" \
    -DSGPANEL_BUILD_TESTS=ON "$@"
  cmake --build "$dir" -j"$(nproc)"
}

sgpanel_build() {
  sgpanel_build_suite "$SGPANEL_BUILD" RelWithDebInfo
}

# The tree once more in Release, the build type of scripts/demo, scripts/package and a plain configure,
# built only, warnings errors under CI as above: GCC inlines further at -O3 and warns there about code
# that RelWithDebInfo passes quietly (-Wrestrict on a string joined with +), in the programs and in the
# tests alike. The fuzz targets are clang's and built in the main build already.
SGPANEL_RELEASE_CHECK_BUILD="${SGPANEL_RELEASE_CHECK_BUILD:-$SGPANEL_ROOT/build-release-check}"

sgpanel_build_release_check() {
  sgpanel_build_suite "$SGPANEL_RELEASE_CHECK_BUILD" Release -DSGPANEL_FUZZ=OFF
}

# The panel, the simulator and sgctl (the README's next steps use build/bin/sgctl), and any further
# targets named. A build directory made here leaves the tests out; one made by scripts/test keeps them
# and its settings.
sgpanel_build_programs() {
  if [ ! -f "$SGPANEL_BUILD/CMakeCache.txt" ]; then
    cmake -S "$SGPANEL_ROOT" -B "$SGPANEL_BUILD" -DCMAKE_BUILD_TYPE=Release -DSGPANEL_BUILD_TESTS=OFF
  fi
  cmake --build "$SGPANEL_BUILD" --target sgpanel sgsim sgctl "$@" -j"$(nproc)"
}

# True when a program started here can show a window.
sgpanel_have_display() {
  [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]
}
