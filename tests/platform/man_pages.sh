#!/usr/bin/env bash
# The man pages the build made (build/man/TOOL.1, from TOOL --help) against the tools' --help:
#   - the page's option entries are the options at the help text's margin, in its order, each
#     with its values ("-o OUTPUT"), so none is lost or merged into another's text;
#   - every option the help text names anywhere, the page names, and the reverse;
#   - groff reads the page without a warning.
# usage: man_pages.sh BUILD_DIR TOOL...
set -euo pipefail
build=$1
shift
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# Options as a text names them: "--word" and "-x", one a line, sorted.
options() { grep -oE -- '(^|[^-[:alnum:]_])(--[a-z][a-z-]*[a-z]|-[a-z])\b' | sed 's/^[^-]*//' | LC_ALL=C sort -u; }
# The page as text: roff's escaped hyphens and font changes undone.
plain() { sed -e 's/\\-/-/g' -e 's/\\f[BIR]//g' -e 's/\\e/\\/g' -e 's/^\\&//' "$1"; }

for tool in "$@"; do
    page=$build/man/$tool.1
    [ -f "$page" ] || fail "$page was not made"
    help=$("$build/bin/$tool" --help) || fail "$tool --help failed"
    margin=$(grep -E '^  [^ ]' <<<"$help" | sed -E 's/^  //; s/  +.*//')
    entries=$(plain "$page" | awk 'tp { print; tp = 0 } /^\.TP$/ { tp = 1 }')
    [ -n "$margin" ] || fail "$tool --help lists no option"
    [ "$entries" = "$margin" ] ||
        fail "$page: its entries are not the options of $tool --help:"$'\n'"$(diff <(echo "$margin") <(echo "$entries"))"
    named=$(options <<<"$help")
    in_page=$(plain "$page" | grep -v '^\.\\"' | options)
    [ "$in_page" = "$named" ] ||
        fail "$page names other options than $tool --help:"$'\n'"$(diff <(echo "$named") <(echo "$in_page"))"
    if command -v groff >/dev/null 2>&1; then
        warnings=$(groff -man -ww -z "$page" 2>&1)
        [ -z "$warnings" ] || fail "$page: groff: $warnings"
    elif [ "${CI:-}" = true ]; then
        fail "groff is missing in CI"
    else
        echo "note: groff is missing (bash scripts/setup.sh test installs it): $page not rendered"
    fi
done
echo "man pages of $*: every option of --help, and only those"
