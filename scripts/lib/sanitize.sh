# The sanitizer pass of scripts/test: the whole tree built again with AddressSanitizer and
# UndefinedBehaviorSanitizer (Debug, the main build's compiler) in a second build directory, and the
# whole suite run there with leak detection on.
#
# Every sanitized process writes its reports to a file of its own in one directory, so a report from a
# child (sgsim, the panel, a copy run as an unprivileged user) fails the run even when the test that
# started it looks only at its output; any file there fails the pass, and is printed.

SGPANEL_SANITIZE_BUILD="${SGPANEL_SANITIZE_BUILD:-$SGPANEL_ROOT/build-asan}"

sgpanel_sanitize_build() {
  # The fuzz targets carry the sanitizers already and run once, in the main build.
  sgpanel_build_suite "$SGPANEL_SANITIZE_BUILD" Debug -DSGPANEL_SANITIZE=address,undefined -DSGPANEL_FUZZ=OFF
}

sgpanel_sanitize_test() {
  local reports="$SGPANEL_SANITIZE_BUILD/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  # Sticky and writable by all, like /tmp: a test runs one copy of itself as an unprivileged user.
  chmod 1777 "$reports"

  local common="log_path=$reports/report:log_exe_name=1"
  export ASAN_OPTIONS="$common:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
  export LSAN_OPTIONS="suppressions=$SGPANEL_ROOT/tests/sanitizers/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="$common:print_stacktrace=1:halt_on_error=1"

  local status=0
  (cd "$SGPANEL_SANITIZE_BUILD" && ctest --output-on-failure -j"$(nproc)" --timeout 900) || status=$?

  local found=("$reports"/*)
  if [ -e "${found[0]}" ]; then
    echo "Sanitizer reports (${#found[@]}):" >&2
    local f
    for f in "${found[@]}"; do
      echo "--- $(basename "$f")" >&2
      cat "$f" >&2
    done
    status=1
  fi
  unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
  return "$status"
}
