# bash completion of roam: its commands, each command's options, and local
# file names where a command takes them. Installed to
# <prefix>/share/bash-completion/completions/roam.
_roam() {
  local cur prev words cword
  _init_completion || return
  local commands="put get rm forget ls status conflicts history restore service login demo help"
  local common="--server --uin --password-file -v --verbose -q --quiet --debug -h --help"
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case "${words[i]}" in
      --server | --uin | --password-file | --app) ((i++)) ;;
      -*) ;;
      *) command="${words[i]}"; break ;;
    esac
  done
  case "$prev" in
    --password-file) _filedir; return ;;
    --server | --uin | --app) return ;;
  esac
  if [[ -z "$command" ]]; then
    if [[ "$cur" == -* ]]; then
      COMPREPLY=($(compgen -W "$common --version" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
    return
  fi
  local own=""
  case "$command" in
    put) own="--app -r --recursive --wait" ;;
    get) own="--app -r --recursive" ;;
    rm) own="--app -r --recursive --wait" ;;
    forget) own="--app" ;;
    ls) own="--app --json" ;;
    status) own="--json" ;;
    conflicts) own="--clear --json" ;;
    history) own="--app --json" ;;
    restore) own="--app" ;;
    demo) own="--keep" ;;
    service)
      [[ "$cur" != -* ]] && COMPREPLY=($(compgen -W "install start stop status" -- "$cur")) && return ;;
    help) COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$common $own" -- "$cur"))
  elif [[ "$command" == put || "$command" == get ]]; then
    _filedir
  fi
}
complete -F _roam roam
