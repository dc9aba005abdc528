# bash completion for the kiv programs: nicflash, nicdbgd, memsweep, ramcheck, mmiorate, linkfix, kivscan,
# kivsim and kivbundle. Installed once and linked under each program's name, as bash-completion loads a
# completion by the command's name; it needs nothing of bash-completion itself.
#
# Each program has one line of options below (_kiv_options); an option that takes an argument also has a
# line in _kiv_argument saying how to complete that argument. Options a program's --help names that are not
# listed here are offered too.

# shellcheck shell=bash

_kiv_options() {
    case $1 in
    nicflash) echo "-b -a -s --card -p -R -l -S -B -x -P -2 -v -M -r --skip-current --dry-run --sha256 --backup
        --restore --force --query --no-crc --verify --jobs --progress --json --history --help --version" ;;
    nicdbgd) echo "-p -l -b -x -z -g -n -d --card --multi --help --version" ;;
    memsweep) echo "-b -c -x -v --card --json --range --passes --map --help --version" ;;
    ramcheck) echo "-b -x -v --card --json --strict --map --help --version" ;;
    mmiorate) echo "-N -l -a -b -o -r -s -m --card --json --plot --help --version" ;;
    linkfix) echo "-d -b --check --json --help --version" ;;
    kivscan) echo "-m -s -d -x -t -v --machine-readable --help --version" ;;
    kivsim) echo "--help --version" ;;
    kivbundle) echo "-h --help --version" ;;
    esac
}

# How to complete the argument of option $2 of program $1: a word list, or one of the kinds
#   @file @dir @cards (Vorn cards' addresses from kivscan) @functions (every PCI function's address)
#   @none (an argument that cannot be guessed, such as a number); nothing: the option takes no argument.
_kiv_argument() {
    case $1:$2 in
    nicflash:-p) echo "pxe efi efi-64" ;;
    nicflash:-R) echo "@file" ;;
    nicflash:-s | nicflash:--card) echo "@cards" ;;
    nicdbgd:--card | memsweep:--card | ramcheck:--card | mmiorate:--card) echo "@cards" ;;
    nicflash:--verify) echo "@file" ;;
    nicflash:--backup) echo "@dir" ;;
    nicflash:--restore) echo "@file" ;;
    nicflash:-b | nicflash:--jobs | nicflash:--sha256) echo "@none" ;;
    nicdbgd:-l) echo "127.0.0.1 0.0.0.0 ::1 ::" ;;
    nicdbgd:-p | nicdbgd:-b | nicdbgd:-g) echo "@none" ;;
    memsweep:-b | memsweep:-c | ramcheck:-b) echo "@none" ;;
    mmiorate:-N | mmiorate:-l | mmiorate:-b | mmiorate:-o | mmiorate:-s) echo "@none" ;;
    linkfix:-b) echo "@none" ;;
    memsweep:--range | memsweep:--passes) echo "@none" ;;
    memsweep:--map | ramcheck:--map | mmiorate:--plot) echo "@file" ;;
    kivscan:-m) echo "sysfs mm iocf8 vfio" ;;
    kivscan:-s) echo "@functions" ;;
    kivscan:-d) echo "1e5a: 8086:" ;;
    kivsim:--card | kivsim:--port | kivsim:--old-port | kivsim:--idle | kivsim:--reset-grabs) echo "@none" ;;
    kivsim:--fault) echo "negative busy short long huge cut" ;;
    kivsim:--range) echo "@none" ;;
    kivbundle:-o | kivbundle:--output | kivbundle:-0 | kivbundle:-1) echo "@file" ;;
    kivbundle:-r) echo "@none" ;;
    kivbundle:-t | kivbundle:--type) echo "0 1" ;;
    kivbundle:-V | kivbundle:--firmware-version | kivbundle:-s | kivbundle:--size) echo "@none" ;;
    kivbundle:--pc) echo "XB-CARD-10G-K1 XB-CARD-10G-K2" ;;
    kivbundle:--sn | kivbundle:--mac | kivbundle:--header-length | kivbundle:--features) echo "@none" ;;
    kivbundle:--seed | kivbundle:--x86 | kivbundle:--efi) echo "@none" ;;
    esac
}

# The options a program's --help names (every program lists all of its options there).
_kiv_help_options() {
    "$1" --help 2>/dev/null | grep -oE '(^|[][ ,|])--?[A-Za-z0-9][-A-Za-z0-9]*' | sed 's/^[][ ,|]*//' | sort -u
}

# PCI addresses as kivscan lists them, of the Vorn cards (with "1e5a:") or of every function, on the
# machine KIV_SIM names if it is set (an optional simulated machine directory $2 takes its place).
_kiv_addresses() {
    local filter=$1 sim=${2:-$KIV_SIM}
    local -a args=()
    [ -n "$filter" ] && args=(-d "$filter")
    KIV_SIM=$sim command kivscan "${args[@]}" 2>/dev/null | while read -r addr _; do
        [ "$addr" = "method:" ] || printf '%s\n' "$addr"
    done
}

# The options whose argument is a comma-separated list.
_kiv_list_option() {
    case $1:$2 in
    nicflash:-s | nicflash:--card | nicflash:-R) return 0 ;;
    esac
    return 1
}

# Sets COMPREPLY to the words of $1 that start with $2, each after $3 (the items of a list before the one
# being completed, with their comma). Bash splits the command line at colons (COMP_WORDBREAKS), so the
# word it replaces begins after the last colon: the replies lose what comes before it, as bash-completion's
# __ltrim_colon_completions does.
_kiv_reply() {
    local words cur=$2 head=$3 i
    words=$(printf '%s\n' $1 | sort -u)
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
    for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=$head${COMPREPLY[i]}; done
    _kiv_ltrim_colon "$head$cur"
}

# Takes off each reply the part of the word $1 up to its last colon, when bash splits words at colons.
_kiv_ltrim_colon() {
    local word=$1 i
    if [[ $word == *:* && $COMP_WORDBREAKS == *:* ]]; then
        local prefix=${word%"${word##*:}"}
        for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=${COMPREPLY[i]#"$prefix"}; done
    fi
}

# Completes the argument of an option by its kind (see _kiv_argument); $4 is the head of a list ($3 the
# machine to ask for addresses). Only file and directory names are quoted by bash as file names (-o
# filenames): a PCI address would come back as 02\:00.0.
_kiv_complete_argument() {
    local kind=$1 cur=$2 sim=$3 head=$4
    case $kind in
    @file | @dir)
        local i
        compopt -o filenames 2>/dev/null
        if [ "$kind" = @dir ]; then
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
        for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=$head${COMPREPLY[i]}; done
        _kiv_ltrim_colon "$head$cur"
        ;;
    @cards | @functions)
        local filter=1e5a: addr
        [ "$kind" = @functions ] && filter=
        local -a left=()
        # An address already in the list is not offered again.
        for addr in $(_kiv_addresses "$filter" "$sim"); do
            [[ ,$head == *,"$addr",* ]] || left+=("$addr")
        done
        _kiv_reply "${left[*]}" "$cur" "$head"
        ;;
    @none) COMPREPLY=() ;;
    *) _kiv_reply "$kind" "$cur" "$head" ;;
    esac
}

# The command line as words, with a PCI address or NAME=VALUE that bash split at ":" or "=" joined again.
_kiv_words() {
    local -a w=()
    local i
    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
        if ((i > 0)) && [[ ${COMP_WORDS[i]} == : || ${COMP_WORDS[i - 1]} == *: ]] && ((${#w[@]} > 0)) &&
            [[ ${w[-1]} != -* ]]; then
            w[-1]+=${COMP_WORDS[i]}
        else
            w+=("${COMP_WORDS[i]}")
        fi
        ((i == COMP_CWORD)) && _kiv_cword=$((${#w[@]} - 1))
    done
    _kiv_line=("${w[@]}")
}

_kiv() {
    local prog=${1##*/} cur prev
    local -a _kiv_line
    local _kiv_cword=$COMP_CWORD
    _kiv_words
    cur=${_kiv_line[_kiv_cword]}
    prev=${_kiv_line[_kiv_cword - 1]}
    [ "$_kiv_cword" -eq 0 ] && return 0

    case $prog in
    kivsim) _kiv_kivsim "$cur" "$prev" ;;
    kivbundle) _kiv_kivbundle "$cur" "$prev" ;;
    *)
        local kind head=
        kind=$(_kiv_argument "$prog" "$prev")
        if [ -n "$kind" ]; then
            # In a list, the item after the last comma is completed; no space follows an item, so that
            # a comma and the next one may.
            if _kiv_list_option "$prog" "$prev"; then
                compopt -o nospace 2>/dev/null
                if [[ $cur == *,* ]]; then
                    head=${cur%,*},
                    cur=${cur##*,}
                fi
            fi
            _kiv_complete_argument "$kind" "$cur" "$KIV_SIM" "$head"
        elif [[ $cur == -* ]]; then
            _kiv_reply "$(_kiv_options "$prog") $(_kiv_help_options "$1")" "$cur"
        elif [ "$prog" = nicflash ]; then
            _kiv_complete_argument @file "$cur"
        fi
        ;;
    esac
    return 0
}

# kivsim COMMAND DIR [ARGUMENT]...
_kiv_kivsim() {
    local cur=$1 prev=$2 cmd=${_kiv_line[1]} dir=${_kiv_line[2]}
    if [ "$_kiv_cword" -eq 1 ]; then
        _kiv_reply "presets create show check reset eeprom firmware power box qemu --help --version" "$cur"
        return
    fi
    [ "$cmd" = presets ] && return
    if [ "$_kiv_cword" -eq 2 ]; then
        _kiv_complete_argument @dir "$cur"
        return
    fi
    if [ "$cmd" = qemu ]; then
        # After "--" comes QEMU's own command line.
        local i
        for ((i = 3; i < _kiv_cword; i++)); do [ "${_kiv_line[i]}" = -- ] && return; done
        case $prev in
        --card) _kiv_complete_argument @cards "$cur" "$dir" ;;
        --timeout) ;;
        *) _kiv_reply "--card --timeout --" "$cur" ;;
        esac
        return
    fi
    local kind
    kind=$(_kiv_argument kivsim "$prev")
    if [ -n "$kind" ]; then
        _kiv_complete_argument "$kind" "$cur" "$dir"
        return
    fi
    case $cmd in
    create) [ "$_kiv_cword" -eq 3 ] && _kiv_reply "$(command kivsim presets 2>/dev/null | cut -d' ' -f1)" "$cur" ;;
    eeprom)
        if [[ $cur == -* ]]; then
            _kiv_reply "--range" "$cur"
        else
            _kiv_complete_argument @cards "$cur" "$dir"
        fi
        ;;
    box) _kiv_reply "--card --port --old-port --once --idle --reset-grabs --fault" "$cur" ;;
    esac
}

# kivbundle COMMAND [OPTION]... [FILE]...
_kiv_kivbundle() {
    local cur=$1 prev=$2 cmd=${_kiv_line[1]}
    if [ "$_kiv_cword" -eq 1 ]; then
        _kiv_reply "build legacy append list sample sample-rom --help --version" "$cur"
        return
    fi
    local kind
    kind=$(_kiv_argument kivbundle "$prev")
    if [ -n "$kind" ]; then
        _kiv_complete_argument "$kind" "$cur" "$KIV_SIM"
        return
    fi
    if [[ $cur == -* ]]; then
        case $cmd in
        build) _kiv_reply "-o --output -0 -1 -r" "$cur" ;;
        legacy | append) _kiv_reply "-o --output" "$cur" ;;
        sample) _kiv_reply "-o --output -t --type -V --firmware-version -s --size --pc --sn --mac
            --header-length --features --seed --netd --no-desc --no-len" "$cur" ;;
        sample-rom) _kiv_reply "-o --output --x86 --efi" "$cur" ;;
        esac
        return
    fi
    _kiv_complete_argument @file "$cur"
}

complete -F _kiv nicflash nicdbgd memsweep ramcheck mmiorate linkfix kivscan kivsim kivbundle
