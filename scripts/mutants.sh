#!/usr/bin/env bash
# Planted faults: applies each row of a fault table (default tests/mutants.tsv) to a scratch copy
# of the tree, one row at a time, rebuilds and runs the tests against it. A fault that no test
# fails survives; the survivors are listed at the end. A build and a test run per row make it
# too slow for every CI run: run it before closing an issue that touches the writer, and add a
# row for every fault fixed.
#
#   bash scripts/mutants.sh [--interop] [--only REGEX] [--tests REGEX] [--keep] [TABLE]
#
# Table: one fault per line, tab-separated: file, original text, faulty text, why, and an
# optional fifth column naming the build that must catch it ("default", or "clang-ubsan" for
# undefined behaviour that only clang's UBSan reports). In the texts, \n stands for a line feed,
# \t for a tab and \\ for a backslash. Lines starting with # and empty lines are skipped. Each
# original text must occur exactly once in its file, or the script stops before building
# anything.
#   --interop    run the interop tests as well (minutes per row)
#   --only REGEX only the rows whose file, texts or reason match REGEX
#   --tests REGEX only the tests whose names match REGEX (ctest -R), for rows whose killing
#                test is known: an interop script instead of the whole interop suite
#   --keep       keep the scratch copy (its path is printed)
# env: JOBS (parallel build and test jobs, default 8).
# Exit: 0 every fault killed; 1 survivors; 2 a row does not apply or does not build, or the
# unchanged tree fails its own tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

labels='unit|host|fuzz'
only=''
tests=''
keep=0
table=tests/mutants.tsv
while [ $# -gt 0 ]; do
  case "$1" in
    --interop) labels='unit|host|fuzz|interop' ;;
    --only) only=${2:?--only needs a regular expression}; shift ;;
    --tests) tests=${2:?--tests needs a regular expression}; shift ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "mutants.sh: unknown option $1" >&2; exit 2 ;;
    *) table=$1 ;;
  esac
  shift
done
jobs=${JOBS:-8}
[ -f "$table" ] || { echo "mutants.sh: no table $table" >&2; exit 2; }
table=$(cd "$(dirname "$table")" && pwd)/$(basename "$table")
for tool in python3 cmake ctest ninja git; do
  command -v "$tool" >/dev/null || { echo "mutants.sh: $tool is required" >&2; exit 2; }
done

# Table handling in Python: exact text, counted and replaced without any pattern syntax.
#   check TABLE ROOT REGEX -> one line per selected row: "index<TAB>file<TAB>build<TAB>why"
#   apply TABLE ROOT INDEX -> replaces the row's original text by its faulty text
read -r -d '' tablepy <<'EOF' || true
import re, sys

def unescape(text):
    return re.sub(r'\\(.)', lambda m: {'n': '\n', 't': '\t', '\\': '\\'}.get(m.group(1), m.group(0)), text)

def rows(path):
    out = []
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip('\n')
            if not line.strip() or line.startswith('#'):
                continue
            cols = line.split('\t')
            if len(cols) not in (4, 5):
                sys.exit(f'{path}:{number}: expected 4 or 5 tab-separated columns, found {len(cols)}')
            build = cols[4] if len(cols) == 5 else 'default'
            if build not in ('default', 'clang-ubsan'):
                sys.exit(f'{path}:{number}: unknown build "{build}"')
            out.append((number, cols[0], unescape(cols[1]), unescape(cols[2]), cols[3], build))
    return out

command, table, root = sys.argv[1], sys.argv[2], sys.argv[3]
all_rows = rows(table)
if command == 'check':
    selector = re.compile(sys.argv[4]) if sys.argv[4] else None
    bad = []
    for i, (number, file, original, faulty, why, build) in enumerate(all_rows):
        try:
            text = open(f'{root}/{file}', encoding='utf-8').read()
        except OSError as e:
            bad.append(f'{table}:{number}: {file}: {e.strerror}')
            continue
        count = text.count(original)
        if count != 1:
            bad.append(f'{table}:{number}: {file}: original text found {count} times, expected once: {original!r}')
        elif original == faulty:
            bad.append(f'{table}:{number}: faulty text equals the original')
        elif selector is None or any(selector.search(x) for x in (file, original, faulty, why)):
            print(f'{i}\t{file}\t{build}\t{why}')
    if bad:
        print('\n'.join(bad), file=sys.stderr)
        sys.exit(2)
elif command == 'apply':
    number, file, original, faulty, why, build = all_rows[int(sys.argv[4])]
    path = f'{root}/{file}'
    text = open(path, encoding='utf-8').read()
    open(path, 'w', encoding='utf-8').write(text.replace(original, faulty, 1))
EOF

selected=$(python3 -c "$tablepy" check "$table" "$root" "$only") || {
  echo "mutants.sh: the table does not apply to this tree; nothing was built" >&2
  exit 2
}
[ -n "$selected" ] || { echo "mutants.sh: no row selected" >&2; exit 2; }
total=$(printf '%s\n' "$selected" | wc -l)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/mx_vore_mutants.XXXXXX")
if [ "$keep" = 1 ]; then
  echo "scratch copy: $scratch"
else
  trap 'rm -rf "$scratch"' EXIT
fi
# The working tree as it stands (uncommitted changes included), without build folders.
git ls-files -z --cached --others --exclude-standard |
  python3 -c '
import os, shutil, sys
src, dst = sys.argv[1], sys.argv[2]
for name in sys.stdin.buffer.read().decode().split("\0"):
    if name and os.path.isfile(os.path.join(src, name)):
        os.makedirs(os.path.dirname(os.path.join(dst, name)), exist_ok=True)
        shutil.copy2(os.path.join(src, name), os.path.join(dst, name))
' "$root" "$scratch/tree"
tree=$scratch/tree

# vore-mux and its unit tests only where they are needed: for the interop tests, and for the
# rows that plant a fault in vore-mux itself.
tools=OFF
case "$labels" in *interop*) tools=ON ;; esac
if printf '%s\n' "$selected" | cut -f2 | grep -q '^tools/vore-mux/'; then tools=ON; fi
configured=''
# Configures and builds the build for `$1` once, and checks that the unchanged tree passes.
prepare() {
  local build=$1 dir=$tree/build-$1
  case " $configured " in *" $build "*) return 0 ;; esac
  echo "== $build build of the unchanged tree"
  if [ "$build" = clang-ubsan ]; then
    CC=clang CXX=clang++ cmake -S "$tree" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DMX_VORE_SANITIZE=undefined -DMX_VORE_TOOLS=OFF -DMX_VORE_BENCH=OFF >/dev/null
  else
    cmake -S "$tree" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DMX_VORE_TOOLS=$tools -DMX_VORE_BENCH=OFF >/dev/null
  fi
  cmake --build "$dir" -j "$jobs" >"$scratch/build.log" 2>&1 || {
    cat "$scratch/build.log" >&2
    echo "mutants.sh: the unchanged tree does not build ($build)" >&2
    exit 2
  }
  run_tests "$dir" || {
    echo "mutants.sh: the unchanged tree fails its tests ($build): $(failed_tests "$dir")" >&2
    exit 2
  }
  configured="$configured $build"
}
run_tests() {
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$1" -j "$jobs" -L "$labels" -LE large ${tests:+-R "$tests"} --timeout 300 \
    >"$scratch/test.log" 2>&1
}
failed_tests() {
  local log=$1/Testing/Temporary/LastTestsFailed.log
  [ -f "$log" ] && cut -d: -f2- "$log" | sed 's/  # GetParam.*//' | head -3 | paste -sd ' ' - ||
    echo "(no test names)"
}

killed=0
survivors=()
broken=()
n=0
while IFS=$'\t' read -r -u 3 index file build why; do
  n=$((n + 1))
  prepare "$build"
  dir=$tree/build-$build
  cp -p "$tree/$file" "$scratch/original"
  python3 -c "$tablepy" apply "$table" "$tree" "$index"
  printf '[%d/%d] %s: %s ... ' "$n" "$total" "$file" "$why"
  if ! cmake --build "$dir" -j "$jobs" >"$scratch/build.log" 2>&1; then
    echo "does not build"
    broken+=("$file: $why")
  elif run_tests "$dir"; then
    echo "SURVIVED"
    survivors+=("$file: $why")
  else
    killed=$((killed + 1))
    echo "killed by $(failed_tests "$dir")"
  fi
  cp "$scratch/original" "$tree/$file"
  touch "$tree/$file"  # newer than the faulty build: rebuilt for the next row
done 3<<<"$selected"

echo "== $killed of $total faults killed"
if [ ${#broken[@]} -gt 0 ]; then
  echo "== rows that do not build (fix the faulty text):"
  printf '  %s\n' "${broken[@]}"
fi
if [ ${#survivors[@]} -gt 0 ]; then
  echo "== survivors:"
  printf '  %s\n' "${survivors[@]}"
fi
[ ${#broken[@]} -eq 0 ] || exit 2
[ ${#survivors[@]} -eq 0 ] || exit 1
