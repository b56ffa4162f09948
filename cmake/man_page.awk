# Turns a tool's --help text into its man page (roff with the man macros), so that the page says
# what the tool says and an option added to the usage is in the page at the next build.
#   awk -v tool=NAME -v summary=TEXT -v version=TEXT -v see_also=TEXT -f man_page.awk HELP
# The help text, as both tools print it:
#   "usage: TOOL ..." and the lines indented behind it     -> SYNOPSIS
#   unindented paragraphs                                  -> DESCRIPTION (later ones: the section
#                                                             they stand in; "Heading:" -> .SS)
#   "  NAME   text" and the lines indented to the text     -> OPTIONS, one .TP per option; a name
#                                                             too long for its column has its text
#                                                             on the lines below
function esc(s) {
    gsub(/\\/, "\\e", s)
    gsub(/-/, "\\-", s)
    return s
}
# A roff line must not start with a control character.
function line(s) {
    if (s ~ /^[.']/) s = "\\&" s
    print s
}
function flush() {
    if (text != "") line(esc(text))
    text = ""
}
BEGIN {
    print ".\\\" Made from \"" tool " --help\" by cmake/man_page.awk; edit the help text, not this."
    print ".TH " toupper(tool) " 1 \"\" \"" version "\" \"User Commands\""
    print ".SH NAME"
    print esc(tool) " \\- " esc(summary)
    state = "start"    # synopsis, description, options (an option's text), text (a paragraph)
    options = 0        # the OPTIONS section has begun
    described = 0      # the DESCRIPTION section has begun
    text = ""
}
/^usage: / || (state == "synopsis" && /^ +[^ ]/) {
    if (state != "synopsis") {
        print ".SH SYNOPSIS"
        print ".nf"
        state = "synopsis"
    }
    # Continuation lines keep their indent, less the "usage: " taken off the first.
    if (!sub(/^usage: +/, "")) sub(/^       /, "")
    line(esc($0))
    next
}
/^[ \t]*$/ {
    if (state == "synopsis") print ".fi"
    flush()
    if (state != "start") state = "break"
    next
}
/^  [^ ]/ {
    flush()
    if (!options) print ".SH OPTIONS"
    options = 1
    name = $0
    sub(/^  /, "", name)
    if (match(name, /  +/)) {
        text = substr(name, RSTART + RLENGTH)
        name = substr(name, 1, RSTART - 1)
    }
    print ".TP"
    # The option words bold, their values italic: "-o OUTPUT", "--no-video, --no-audio".
    n = split(name, word, " ")
    roff = ""
    for (i = 1; i <= n; ++i) {
        w = word[i]
        comma = sub(/,$/, "", w)
        font = (w ~ /^-/ || i == 1) ? "\\fB" : "\\fI"
        roff = roff (i > 1 ? " " : "") font esc(w) "\\fR" (comma ? "," : "")
    }
    line(roff)
    state = "options"
    next
}
/^ +[^ ]/ && state == "options" {
    s = $0
    sub(/^ +/, "", s)
    text = text (text == "" ? "" : " ") s
    next
}
{
    # An unindented line: the description before the options; behind them a heading ("Batch
    # mode:") or a paragraph of the part it stands in.
    s = $0
    sub(/^ +/, "", s)
    if (!options && !described) {
        if (state == "synopsis") print ".fi"
        print ".SH DESCRIPTION"
        described = 1
    } else if (state == "break" || state == "options") {
        flush()
        if (options && s ~ /:$/) {
            sub(/:$/, "", s)
            print ".SS " esc(s)
            state = "break"
            next
        }
        print ".PP"
    }
    state = "text"
    text = text (text == "" ? "" : " ") s
}
END {
    flush()
    if (state == "synopsis") print ".fi"
    if (see_also != "") {
        print ".SH SEE ALSO"
        line(esc(see_also))
    }
}
