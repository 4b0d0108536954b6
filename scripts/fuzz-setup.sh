# Sourced by the fuzz scripts: makes sure clang and its libFuzzer runtime are installed (Debian:
# clang and libclang-rt-<major>-dev) and gives fuzz_build, which compiles a target of several
# sources. Expects $OUT, the script's output folder, to exist.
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

# fuzz_build <program> <target source> <sources>...: compiles each source to an object of its own,
# side by side (the sanitizers make each of them slow), and links them with the libFuzzer target
# into $OUT/<program>. LIBS (an array) names the libraries to link; default -lboost_json.
fuzz_build() {
  local program=$1 target=$2 src pid
  shift 2
  local flags=(-std=c++20 -g -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -I.)
  local pids=()
  mkdir -p "$OUT/obj"
  for src in "$@"; do
    clang++ "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$OUT/obj/$(basename "$src" .cc).o" &
    pids+=($!)
  done
  clang++ "${flags[@]}" -fsanitize=fuzzer -c "$target" -o "$OUT/obj/$(basename "$target" .cc).o" &
  pids+=($!)
  for pid in "${pids[@]}"; do wait "$pid"; done
  local libs=("${LIBS[@]:--lboost_json}")
  clang++ -fsanitize=fuzzer,address,undefined "$OUT"/obj/*.o "${libs[@]}" -o "$OUT/$program"
}
