# Sourced by the browser benchmarks' run scripts (in the repository's root, BUILD_DIR set):
# installs Debian's Chromium and the npm packages of tests/browser when missing, and builds the
# front end, the program and the fake CMS program when they are missing.
if [ ! -x /usr/bin/chromium ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends chromium >/dev/null
fi
if [ ! -f tests/browser/node_modules/.package-lock.json ] ||
  [ tests/browser/package-lock.json -nt tests/browser/node_modules/.package-lock.json ]; then
  (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
if [ ! -x "$BUILD_DIR/cmd/tavrinpublish/tavrinpublish" ] || [ ! -x "$BUILD_DIR/internal/cms/fakecms" ]; then
  bash scripts/build-admin.sh >/dev/null
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  cmake --build "$BUILD_DIR" --target tavrinpublish fakecms
fi
