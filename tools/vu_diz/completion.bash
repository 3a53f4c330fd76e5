# bash completion for vu_diz: subcommands, each subcommand's options, the
# values of --translation, --format and --table, topic names (from the
# database in the current directory, through `vu_diz topics`), directories
# and files.

_vu_diz() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=""
  [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="create sample check rebuild dump export import fill cards search help"
  COMPREPLY=()
  if [ "$COMP_CWORD" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands --help --version" -- "$cur")
    return 0
  fi
  local command=${COMP_WORDS[1]} options=""
  case $command in
    create) options="--force" ;;
    sample) options="" ;;
    check | rebuild) options="--table --translation" ;;
    dump) options="--table --translation --page" ;;
    export) options="--translation --output" ;;
    import) options="--translation --dry-run" ;;
    fill) options="--reference" ;;
    cards) options="--translation --topic --format --output" ;;
    search) options="--translation --reference" ;;
    help)
      [ "$COMP_CWORD" -eq 2 ] && mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
      return 0
      ;;
    *) return 0 ;;
  esac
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
      mapfile -t COMPREPLY < <(compgen -W "qv_topic qv_kjv qv_topnv qv_niv" -- "$cur")
      return 0
      ;;
    --topic)
      local IFS=$'\n' name
      local -a names
      mapfile -t names < <(vu_diz topics 2>/dev/null)
      for name in "${names[@]}"; do
        [[ $name == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$name")")
      done
      return 0
      ;;
    --output)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0
      ;;
    --reference | --page) return 0 ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  elif [ "$command" = import ]; then
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
  fi
  return 0
}
complete -F _vu_diz vu_diz
