# Sourced by scripts/fuzz-build.sh: makes sure clang and its libFuzzer runtime are installed
# (Debian: clang and libclang-rt-<major>-dev). Expects $OUT, the script's output folder, to exist.
sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

if ! command -v clang++ >/dev/null; then
  sudo_if_needed apt-get update -qq
  sudo_if_needed apt-get install -y -qq clang
fi
probe="$OUT/probe.cc"
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe"
if ! clang++ -fsanitize=fuzzer "$probe" -o "$OUT/probe" 2>/dev/null; then
  major=$(clang++ -dumpversion | cut -d. -f1)
  sudo_if_needed apt-get update -qq
  sudo_if_needed apt-get install -y -qq "libclang-rt-${major}-dev"
fi
