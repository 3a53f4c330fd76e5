# SPDX-License-Identifier: MIT
# bash completion for vu_diz: subcommands and each subcommand's options (as
# `vu_diz --help` and `vu_diz help SUBCOMMAND` list them, so that they stay
# in step with the program), the values of --translation, --format and
# --table (the eight tables), topic names from the database in the current
# directory (through `vu_diz topics`), the ratings of schedule, directories
# and files.

_vu_diz() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev="" program=${COMP_WORDS[0]}
  [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands
  commands=$("$program" --help 2>/dev/null | sed -n 's/^  vu_diz \([a-z_-]*\).*/\1/p')
  commands=${commands//$'\n'/ }
  [ -n "$commands" ] || commands="create sample check rebuild dump export import fill cards search schedule optimize practice help"
  COMPREPLY=()
  if [ "$COMP_CWORD" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands --help --version" -- "$cur")
    return 0
  fi
  local command=${COMP_WORDS[1]} options
  if [ "$command" = help ]; then
    [ "$COMP_CWORD" -eq 2 ] && mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
    return 0
  fi
  [[ " $commands " == *" $command "* ]] || return 0
  options=$("$program" help "$command" 2>/dev/null | head -n 1 | grep -o -- '--[a-z-]*' | sort -u)
  options="$options --help"
  case $prev in
    --translation)
      mapfile -t COMPREPLY < <(compgen -W "KJV NIV" -- "$cur")
      return 0
      ;;
    --format)
      mapfile -t COMPREPLY < <(compgen -W "html text" -- "$cur")
      return 0
      ;;
    --table)
      mapfile -t COMPREPLY < <(compgen -W "qv_topic qv_kjv qv_kjvcd qv_kjvlg qv_topnv qv_niv qv_nivcd qv_nivlg" -- "$cur")
      return 0
      ;;
    --topic)
      local IFS=$'\n' name
      local -a names
      mapfile -t names < <("$program" topics 2>/dev/null)
      for name in "${names[@]}"; do
        [[ $name == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$name")")
      done
      return 0
      ;;
    --output)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0
      ;;
    --reference | --page | --start | --retention | --new) return 0 ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  elif [ "$command" = schedule ]; then
    mapfile -t COMPREPLY < <(compgen -W "again hard good easy" -- "$cur")
  elif [ "$command" = import ]; then
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
  fi
  return 0
}
complete -F _vu_diz vu_diz
