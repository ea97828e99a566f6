#!/usr/bin/env bash
# Builds the fuzz targets (preset `fuzz`) and runs each one for a bounded
# time, starting from its seed corpus in fuzz/corpus/<target>. Prints one line
# per target and exits non-zero if any target crashed or broke a property.
#
# Usage: fuzz/run.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds per target]" >&2
  exit 2
fi

targets=(command_line_fuzz split_args_fuzz key_decoder_fuzz)
build=build/fuzz
work="$build/run"

# clang alone is not enough: Debian ships libFuzzer and the sanitizer
# runtimes in a separate package that clang only recommends.
probe_dir="$(mktemp -d)"
trap 'rm -rf "$probe_dir"' EXIT
fuzzer_links() {
  printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
    'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' \
    >"$probe_dir/probe.cc"
  clang++ -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cc" \
    -o "$probe_dir/probe" >/dev/null 2>&1
}
tools/deps cmake make clang
if ! fuzzer_links; then
  clang_major="$(clang++ -dumpversion | cut -d. -f1)"
  tools/deps "libclang-rt-${clang_major}-dev"
  if ! fuzzer_links; then
    echo "clang++ cannot link -fsanitize=fuzzer,address,undefined" >&2
    exit 1
  fi
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

# Each run writes what it learns to its own corpus under the build tree, so
# the checked-in seeds stay a handful of files.
rm -rf "$work"
failed=()
for target in "${targets[@]}"; do
  dir="$work/$target"
  mkdir -p "$dir/corpus"
  log="$dir/log"
  if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$dir/" \
    "$dir/corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    cov="$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)"
    printf '%-18s ok      %s runs in %s s, %s\n' "$target" "${runs:-?}" \
      "$seconds" "${cov:-cov: ?}"
  else
    failed+=("$target")
    input="$(find "$dir" -maxdepth 1 -type f \
      \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
      -o -name 'oom-*' \) | head -n 1)"
    if [ -n "$input" ]; then
      hex="$(od -An -v -tx1 "$input" | tr -d ' \n' | head -c 128)"
      printf '%-18s FAILED  input %s (hex %s)\n' "$target" "$input" "$hex"
    else
      printf '%-18s FAILED  no input saved, see %s\n' "$target" "$log"
    fi
  fi
done

# The fuzzers' own reports, after the summary so that it stays readable.
for target in "${failed[@]}"; do
  echo
  echo "==== $target ($work/$target/log) ===="
  log="$work/$target/log"
  pattern='property failed|ERROR: |runtime error|deadly signal'
  if grep -q -E "$pattern" "$log"; then
    grep -E -A 12 "$pattern" "$log" | head -n 40 || true
  else
    tail -n 40 "$log"
  fi
done
[ ${#failed[@]} -eq 0 ]
