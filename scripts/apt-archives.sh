#!/usr/bin/env bash
# Prints the binary archives that this machine's apt setup names, one "URI SUITE" line per
# archive and suite, from the one-line lists (sources.list, sources.list.d/*.list) and the
# deb822 lists (sources.list.d/*.sources): entries of type "deb" only, with Enabled: no,
# comments and cdrom archives left out. scripts/build-deps.sh turns them into
# deb-src entries for the same suites.
#
#   scripts/apt-archives.sh [LIST FILE...]   default: the files apt itself reads
set -euo pipefail

if [ $# -eq 0 ]; then
    list=/etc/apt/sources.list parts=/etc/apt/sources.list.d/
    eval "$(apt-config shell list Dir::Etc::SourceList/f parts Dir::Etc::SourceParts/d 2> /dev/null || true)"
    set -- "$list"
    for file in "$parts"*.list "$parts"*.sources; do
        set -- "$@" "$file"
    done
fi

for file in "$@"; do
    [ -f "$file" ] || continue
    case "$file" in
        *.sources)
            # Paragraphs of "Field: value" lines; a line that starts with a blank continues the
            # field before it (an inline Signed-By key), and no field read here continues.
            awk '
                function flush() {
                    if (types ~ /(^| )deb( |$)/ && tolower(enabled) != "no")
                        for (u = 1; u <= nu; u++)
                            for (s = 1; s <= ns; s++)
                                print uris[u], suites[s]
                    types = ""; enabled = "yes"; nu = 0; ns = 0
                }
                BEGIN { enabled = "yes" }
                /^#/ { next }
                /^[ \t]*$/ { flush(); next }
                /^[ \t]/ { next }
                {
                    field = tolower($1); sub(/:$/, "", field)
                    value = $0; sub(/^[^:]*:[ \t]*/, "", value)
                    if (field == "types") types = value
                    else if (field == "enabled") enabled = value
                    else if (field == "uris") nu = split(value, uris, /[ \t]+/)
                    else if (field == "suites") ns = split(value, suites, /[ \t]+/)
                }
                END { flush() }' "$file"
            ;;
        *)
            # deb [options] URI SUITE [COMPONENT...]; the options may hold blanks inside [ ].
            sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$file" | awk '$1 == "deb" && NF >= 3 { print $2, $3 }'
            ;;
    esac
done | awk '$1 !~ /^cdrom:/ { sub(/\/+$/, "", $1); if (!seen[$0]++) print }'
