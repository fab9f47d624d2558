#!/usr/bin/env bash
# bash completion_test.sh COMPLETION KVX_FLASH DFUFILE
#
# The completion for kvx-flash and dfufile in a real bash: the file is
# sourced, `complete` names the function for each program, and words are
# completed as bash would call it (COMP_WORDS, COMP_CWORD, COMP_LINE,
# COMP_POINT, and the word and the one before it as arguments), with the
# programs given, on a folder of files and on kvx-flash's simulated devices.
# Then the completion's tables are held against the programs' --help, so an
# option or a command added to a program and not to the completion fails
# here, named. Prints "N passed, N failed" and exits 1 on any failure.
set -o pipefail
completion=$1 kvx=$2 dfu=$3
source "$completion" || exit 1

passed=0 failed=0
fail() {
    echo "FAIL: $*" >&2
    ((failed++))
}

# Completes the last of `words` (the words of the line, program first; an
# empty last word is a line ending in a space) and leaves the candidates in
# `got`, sorted, one a line.
complete_words() {
    local program=$1
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    local function
    function=$(complete -p "$(basename "$program")" 2>/dev/null | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
    if [[ -z $function ]]; then
        got="(no completion registered for $(basename "$program"))"
        return
    fi
    COMPREPLY=()
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local word=${COMP_WORDS[COMP_CWORD]}
    # bash hands the function the word after an "=" (its word breaks).
    [[ $word == = ]] && word=
    "$function" "$(basename "$program")" "$word" "$prev"
    got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort)
}

# expect "CANDIDATES (one a line, sorted)" WORD...
expect() {
    local want=$1
    shift
    complete_words "$@"
    if [[ $got == "$want" ]]; then
        ((passed++))
    else
        fail "completing '${*:2}': expected [${want//$'\n'/ }], got [${got//$'\n'/ }]"
    fi
}

lines() { printf '%s\n' "$@" | LC_ALL=C sort; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/pkg" "$work/pkg two"
touch "$work/firm.dfu" "$work/fdata.dfu" "$work/pk.bin"

# Commands and options, kvx-flash.
expect write "$kvx" wr
expect "$(lines list write verify read unprotect detach)" "$kvx" ""
expect "$(lines --serial)" "$kvx" write --se
expect "$(lines --no-verify)" "$kvx" write --no
expect "$(lines --verbose --version)" "$kvx" --ver
# The program's own options are taken after the command too.
expect "$(lines --demo --device)" "$kvx" verify --de
expect "$(lines --range)" "$kvx" --demo read --ra
expect --help "$kvx" unprotect --he
# An option's value is not mistaken for the command.
expect "$(lines list)" "$kvx" --match 1209 : 2f00 li

# Files where a file goes, folders where a folder goes.
expect "$(lines "$work/fdata.dfu" "$work/firm.dfu")" "$kvx" write "$work/f"
expect "$(lines "$work/pk.bin" "$work/pkg" "$work/pkg two")" "$kvx" write --all "$work/pk"
expect "$(lines "$work/pkg" "$work/pkg two")" "$kvx" write --package "$work/p"
expect "$(lines "$work/firm.dfu")" "$kvx" verify --json = "$work/fi"
expect "$(lines "$work/firm.dfu")" "$kvx" read -o "$work/fi"
# Values with nothing to offer, and a flag that takes none.
expect "" "$kvx" write --count ""
expect "" "$kvx" --match ""
expect "" "$kvx" list --json "$work/f"

# The attached devices: the simulated ones the --demo typed asks for.
expect "$(lines 000000000001 000000000002 000000000003)" "$kvx" --demo = 3 write --serial ""
expect "$(lines 1-1 1-2 1-3)" "$kvx" --demo = 3 unprotect --device ""
expect "$(lines 1-2)" "$kvx" --demo = 3 read --device 1-2
expect "$(lines 000000000001)" "$kvx" write --demo --serial 0
# --match is handed to list: a pair no device has leaves none.
expect "" "$kvx" --demo --match ffff : 0001 write --device ""

# dfufile.
expect build "$dfu" b
expect "$(lines build show)" "$dfu" ""
expect "$(lines --bcd)" "$dfu" build --b
expect "$(lines "$work/firm.dfu")" "$dfu" show "$work/fi"
expect "$(lines "$work/firm.dfu")" "$dfu" build -o "$work/fi"
# --target ALT NAME: two values to type; --element ADDRESS FILE: a file second.
expect "" "$dfu" build --target 0 ""
expect "$(lines "$work/fdata.dfu" "$work/firm.dfu")" "$dfu" build --target 0 x --element 0x08000000 "$work/f"
expect "$(lines --bcd --element --pid --target --vid)" "$dfu" build --target 0 x --element 0 "$work/firm.dfu" --

# ---- the tables against --help ------------------------------------------------

# The option names of a table entry list, and those that take a value.
names() { for spec in $1; do echo "${spec%%:*}"; done | LC_ALL=C sort; }
valued() { for spec in $1; do [[ $spec == *:* ]] && echo "${spec%%:*}"; done | LC_ALL=C sort; }

# From CLI11's help: each line of an options section names the option
# (-o,--output), and an upper-case word after it is its value (FILE, VID:PID).
help_names() { sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n' | LC_ALL=C sort; }
help_valued() {
    sed -n 's/^  \(-[^ ]*\) \([A-Z][A-Z:|]*\)\( .*\)\{0,1\}$/\1/p' | tr ',' '\n' | LC_ALL=C sort
}

same() {  # what, from --help, from the completion
    if [[ $2 == "$3" ]]; then
        ((passed++))
    else
        local lacks has
        lacks=$(comm -23 <(echo "$2") <(echo "$3") | grep -v '^$' | paste -sd ' ' -)
        has=$(comm -13 <(echo "$2") <(echo "$3") | grep -v '^$' | paste -sd ' ' -)
        fail "$1: --help has [$lacks] that the completion lacks, the completion has [$has] that --help does not"
    fi
}

help=$("$kvx" --help) || fail "kvx-flash --help"
commands=$(sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p' <<<"$help" | LC_ALL=C sort)
same "kvx-flash's commands" "$commands" "$(lines $_kvx_flash_commands)"
same "kvx-flash's options" "$(help_names <<<"$help")" "$(names "$_kvx_flash_global")"
# --demo takes its count only as --demo=N, in the same word.
same "kvx-flash's options with a value" "$(help_valued <<<"$help")" "$(valued "$_kvx_flash_global")"
for command in $commands; do
    sub=$("$kvx" "$command" --help) || fail "kvx-flash $command --help"
    same "kvx-flash $command's options" "$(help_names <<<"$sub")" "$(names "${_kvx_flash_options[$command]-}")"
    same "kvx-flash $command's options with a value" "$(help_valued <<<"$sub")" \
         "$(valued "${_kvx_flash_options[$command]-}")"
    # FILE... among the positionals: the command takes files.
    takes=$(grep -q '^Positionals:' <<<"$sub" && echo file)
    same "kvx-flash $command's positionals" "$takes" "${_kvx_flash_positional[$command]-}"
done

# dfufile's usage lines: "dfufile COMMAND ..." and "dfufile -h | --help ...".
usage=$("$dfu" --help | sed -n '1,/^$/p') || fail "dfufile --help"
usage=$(sed 's/^usage: */       /' <<<"$usage")
same "dfufile's commands" "$(sed -n 's/^ *dfufile \([a-z][a-z-]*\).*/\1/p' <<<"$usage" | LC_ALL=C sort)" \
     "$(lines $_dfufile_commands)"
same "dfufile's options" "$(grep '^ *dfufile -' <<<"$usage" | grep -o -- '-[-a-zA-Z]*' | LC_ALL=C sort)" \
     "$(names "$_dfufile_global")"
for command in $_dfufile_commands; do
    # The command's line and the lines that carry it on.
    block=$(awk -v c="$command" '$1 == "dfufile" { on = ($2 == c) } on' <<<"$usage")
    same "dfufile $command's options" \
         "$(sed "s/^ *dfufile $command//" <<<"$block" | grep -o -- '-[-a-zA-Z]*' | LC_ALL=C sort -u)" \
         "$(names "${_dfufile_options[$command]-}")"
done

echo "$passed passed, $failed failed"
((failed == 0))
