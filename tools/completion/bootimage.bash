# bash completion for bootimage
_bootimage()
{
  local cur prev words cword
  _init_completion || return

  local commands="pack list verify check extract replace sign pcr"
  local check_opts="--platform --prr --load-address --firmware --engine --bootsim --map --strict"
  local verdict_opts="--require-bootable --allow-unbootable --no-check --json -q --quiet"
  if ((cword == 1)); then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi

  case $prev in
    --loader | -o | --output | --kernel | --pager0 | --roottask | --sign-key | --sign-cert | \
      --depfile | --bootsim | --key | --cert)
      _filedir
      return
      ;;
    --module)
      [[ ${words[1]} == replace ]] || _filedir
      return
      ;;
    --map)
      _filedir -d
      return
      ;;
    --platform)
      COMPREPLY=($(compgen -W "rcar3 qemu-virt" -- "$cur"))
      return
      ;;
    --prr)
      COMPREPLY=($(compgen -W "r8a7795 r8a7796 0x00004f10 0x00005210" -- "$cur"))
      return
      ;;
    --engine)
      COMPREPLY=($(compgen -W "emulated host" -- "$cur"))
      return
      ;;
    --firmware)
      COMPREPLY=($(compgen -W "u-boot u-boot-uncached edk2 edk2-1g u-boot-1g outside" -- "$cur"))
      return
      ;;
    --type)
      COMPREPLY=($(compgen -W "0 1 2 3 4 5 6 7" -- "$cur"))
      return
      ;;
    --bank)
      COMPREPLY=($(compgen -W "sha1 sha256 sha384 sha512 all" -- "$cur"))
      return
      ;;
    --attr)
      COMPREPLY=($(compgen -W "nodes= reloc=" -- "$cur"))
      compopt -o nospace
      return
      ;;
    --cmdline | --args | --name | --first-module-offset | --index | --load-address)
      return
      ;;
  esac

  local opts
  case ${words[1]} in
    pack)
      opts="--loader -o --output --cmdline --first-module-offset --kernel --pager0 --roottask
            --module --name --type --attr --args --allow-too-many-modules --drop-signature
            --sign-key --sign-cert --depfile $verdict_opts $check_opts --help"
      ;;
    list) opts="--json --check $check_opts --help" ;;
    check) opts="--json -q --quiet $check_opts --help" ;;
    verify) opts="--help" ;;
    extract) opts="--index --name --loader -o --output --help" ;;
    replace) opts="--module -o --output $verdict_opts $check_opts --help" ;;
    sign) opts="--key --cert -o --output --help" ;;
    pcr) opts="--bank --json --help" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
  else
    _filedir
  fi
}
complete -F _bootimage bootimage
