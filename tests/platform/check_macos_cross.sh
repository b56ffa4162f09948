#!/usr/bin/env bash
# The macOS x86-64 build that scripts/macos-cross.sh makes on Linux, read as dyld will read it,
# with llvm-objdump-19 --macho and llvm-nm-19:
#   libmx_vore.dylib  an x86-64 MH_DYLIB; install name @rpath/libmx_vore.dylib; LC_RPATH
#                     @loader_path alone; loads @rpath/libRZ_Log.dylib, libSystem and at most
#                     libc++; exports exactly the names of exports.txt, each with one more "_";
#                     binds every undefined name to libSystem or libc++ but the two RZLogEx names,
#                     weak imports bound to libRZ_Log or looked up at load time;
#   libRZ_Log.dylib   install name @rpath/libRZ_Log.dylib; exports _RZLogEx and nothing that
#                     libc++ or libSystem exports, no C++ name;
#   vore-inspect      an x86-64 MH_EXECUTE whose custom streams are macOS's funopen, bound as the
#                     plug-in is;
#   a probe of Platform.h, compiled and linked here with the same toolchain: _NSGetExecutablePath.
# Every check runs and each failure is printed. usage: check_macos_cross.sh BUILD_DIR EXPORTS_TXT
set -euo pipefail
dir=$(cd "$1" && pwd)
exports=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
objdump=llvm-objdump-19
nm=llvm-nm-19
plugin=$dir/lib/libmx_vore.dylib
log=$dir/lib/libRZ_Log.dylib
inspect=$dir/bin/vore-inspect
stubs=$dir/toolchain/sdk/usr/lib

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
for f in "$plugin" "$log" "$inspect"; do
    [ -f "$f" ] || { echo "FAIL: $f was not built" >&2; exit 1; }
done

# The file type of an x86-64 Mach-O file (DYLIB, EXECUTE, ...); nothing for another CPU.
filetype() { $objdump --macho --private-header "$1" | awk '$1 == "MH_MAGIC_64" && $2 == "X86_64" { print $5 }'; }
install_name() { $objdump --macho --dylib-id "$1" | sed 1d; }
# The paths of one kind of load command: rpaths FILE, or loads FILE (the dylibs it loads).
rpaths() { $objdump --macho --private-headers "$1" | awk '$1 == "cmd" { c = $2 } $1 == "path" && c == "LC_RPATH" { print $2 }'; }
loads() {
    $objdump --macho --private-headers "$1" |
        awk '$1 == "cmd" { c = $2 } $1 == "name" && c ~ /^LC_(LOAD|LOAD_WEAK|REEXPORT|LAZY_LOAD|LOAD_UPWARD)_DYLIB$/ { print $2 }' | sort
}
exported() { $objdump --macho --exports-trie "$1" | awk '$1 ~ /^0x/ { print $2 }' | sort; }
# "NAME LIBRARY" for each undefined symbol, LIBRARY "dynamic" for a name looked up at load time.
undefined() {
    $nm -m --undefined-only "$1" | awk '{
        for (i = 1; i < NF; ++i) if ($i == "external") break
        lib = $0 ~ /\(dynamically looked up\)/ ? "dynamic" : $0
        sub(/.*\(from /, "", lib); sub(/\).*/, "", lib)
        print $(i + 1), lib }'
}
# "NAME LIBRARY WEAK" for each entry of the bind and lazy-bind tables (what dyld binds; WEAK is
# weak_import or -).
binds() {
    $objdump --macho --bind --lazy-bind "$1" | awk '
        /^Bind table:/ { t = "bind"; next } /^Lazy bind table:/ { t = "lazy"; next } /^[A-Z]/ { t = ""; next }
        t == "bind" && $1 != "segment" && NF >= 7 { print $7, $6, ($8 == "(weak_import)" ? "weak_import" : "-") }
        t == "lazy" && $1 != "segment" && NF >= 5 { print $5, $4, ($6 == "(weak_import)" ? "weak_import" : "-") }'
}
is_log_name() { [ "$1" = _RZLogEx ] || [ "$1" = __Z7RZLogExPKwz ]; }

# Every undefined name binds to libSystem or libc++, but the RZLogEx names: weak imports, from
# libRZ_Log or looked up at load time (flat namespace).
check_binding() {
    local file=$1 name lib weak seen=""
    while read -r name lib; do
        if is_log_name "$name"; then
            seen="$seen $name"
            case $lib in libRZ_Log | dynamic) ;; *) fail "$file: $name comes from $lib" ;; esac
        else
            case $lib in libSystem | libc++) ;; *) fail "$file: $name comes from $lib, not libSystem or libc++" ;; esac
        fi
    done < <(undefined "$file")
    for name in _RZLogEx __Z7RZLogExPKwz; do
        [[ " $seen " == *" $name "* ]] || fail "$file: no undefined reference to $name"
    done
    while read -r name lib weak; do
        if is_log_name "$name"; then
            [ "$weak" = weak_import ] || fail "$file: $name is bound as a strong import"
            case $lib in libRZ_Log | flat-namespace) ;; *) fail "$file: dyld binds $name in $lib" ;; esac
        else
            case $lib in libSystem | libc++) ;; *) fail "$file: dyld binds $name in $lib" ;; esac
        fi
    done < <(binds "$file")
}

# The plug-in.
[ "$(filetype "$plugin")" = DYLIB ] || fail "libmx_vore.dylib is not an x86-64 MH_DYLIB"
[ "$(install_name "$plugin")" = @rpath/libmx_vore.dylib ] ||
    fail "libmx_vore.dylib's install name is '$(install_name "$plugin")'"
[ "$(rpaths "$plugin")" = @loader_path ] || fail "libmx_vore.dylib's run-paths are '$(rpaths "$plugin" | xargs)'"
got_loads=$(loads "$plugin")
for want in @rpath/libRZ_Log.dylib /usr/lib/libSystem.B.dylib; do
    grep -qxF "$want" <<<"$got_loads" || fail "libmx_vore.dylib does not load $want"
done
extra=$(grep -vxF -e @rpath/libRZ_Log.dylib -e /usr/lib/libSystem.B.dylib -e /usr/lib/libc++.1.dylib <<<"$got_loads" || true)
[ -z "$extra" ] || fail "libmx_vore.dylib loads $(xargs <<<"$extra")"
want_exports=$(grep -vE '^[[:space:]]*(#|$)' "$exports" | sed -E 's/^[[:space:]]*/_/; s/[[:space:]]*$//' | sort)
got_exports=$(exported "$plugin")
[ "$got_exports" = "$want_exports" ] ||
    fail "libmx_vore.dylib's exports differ from exports.txt:"$'\n'"$(diff <(echo "$want_exports") <(echo "$got_exports") | grep '^[<>]')"
check_binding "$plugin"

# The log stand-in.
[ "$(filetype "$log")" = DYLIB ] || fail "libRZ_Log.dylib is not an x86-64 MH_DYLIB"
[ "$(install_name "$log")" = @rpath/libRZ_Log.dylib ] ||
    fail "libRZ_Log.dylib's install name is '$(install_name "$log")'"
log_exports=$(exported "$log")
grep -qxF _RZLogEx <<<"$log_exports" || fail "libRZ_Log.dylib does not export _RZLogEx"
# The names the system libraries export, read from the SDK stubs the build linked against.
runtime=$(cat "$stubs/libc++.1.tbd" "$stubs/libSystem.tbd" | grep -oE "[][ ',\"]_[A-Za-z0-9_\$.]+" | cut -c2- | sort -u)
[ "$(wc -l <<<"$runtime")" -gt 1000 ] || fail "no symbol lists in $stubs"
leaked=$( (comm -12 <(echo "$log_exports") <(echo "$runtime"); grep '^__Z' <<<"$log_exports" || true) | sort -u | head -20)
[ -z "$leaked" ] || fail "libRZ_Log.dylib exports the C++ runtime or libSystem: $(xargs <<<"$leaked")"

# vore-inspect: its repair's capture stream is a funopen stream.
[ "$(filetype "$inspect")" = EXECUTE ] || fail "vore-inspect is not an x86-64 MH_EXECUTE"
inspect_undefined=$(undefined "$inspect")
grep -qxF "_funopen libSystem" <<<"$inspect_undefined" || fail "vore-inspect does not take funopen from libSystem"
! grep -q "^_fopencookie " <<<"$inspect_undefined" || fail "vore-inspect refers to fopencookie"
check_binding "$inspect"

# Platform.h's executable path, through the same compiler and linker.
probe=$dir/platform_probe
if "$dir/toolchain/bin/c++" -std=c++17 -O2 -Wall -Wextra -Werror -I"$src" \
    -c "$src/tests/platform/macos_platform_probe.cpp" -o "$probe.o" &&
    "$dir/toolchain/bin/c++" "$probe.o" -o "$probe"; then
    [ "$(filetype "$probe")" = EXECUTE ] || fail "the Platform.h probe is not an x86-64 MH_EXECUTE"
    probe_undefined=$(undefined "$probe")
    grep -qxF "__NSGetExecutablePath libSystem" <<<"$probe_undefined" ||
        fail "the Platform.h probe does not take _NSGetExecutablePath from libSystem"
    while read -r name lib; do
        case $lib in libSystem | libc++) ;; *) fail "the Platform.h probe takes $name from $lib" ;; esac
    done <<<"$probe_undefined"
else
    fail "the Platform.h probe does not build against the macOS headers"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures macOS build checks failed" >&2
    exit 1
fi
echo "macOS build checks passed: $plugin, $log, $inspect"
