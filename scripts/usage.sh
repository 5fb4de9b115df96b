# Sourced by the scripts. The usage text is the script's own header comment
# (from its second line to the first line that is not a comment), so the two
# never drift apart.
usage() {
  awk 'NR == 1 { next } !/^#/ { exit } { sub(/^# ?/, ""); print }' "$0"
}
# One line on stderr, exit 2, as every usage error does.
usage_error() {
  echo "$(basename "$0"): $* (see --help)" >&2
  exit 2
}
# Takes the value of option $1 from $2, or fails when there is none.
need_value() {
  [ $# -ge 2 ] && [ -n "$2" ] && [ "${2#--}" = "$2" ] || usage_error "$1 needs a value"
}
