# bash completion for bootsim
_bootsim()
{
  local cur prev words cword
  _init_completion || return

  case $prev in
    --platform)
      COMPREPLY=($(compgen -W "rcar3 qemu-virt none" -- "$cur"))
      return
      ;;
    --prr)
      COMPREPLY=($(compgen -W "r8a7795 r8a7796 0x00004f10 0x00005210" -- "$cur"))
      return
      ;;
    --el) COMPREPLY=($(compgen -W "1 2" -- "$cur")) && return ;;
    --acpi) COMPREPLY=($(compgen -W "2 1 none" -- "$cur")) && return ;;
    --engine) COMPREPLY=($(compgen -W "host emulated" -- "$cur")) && return ;;
    --tpm) COMPREPLY=($(compgen -W "none sha1 sha256 sha384 sha512 all" -- "$cur")) && return ;;
    --firmware)
      COMPREPLY=($(compgen -W "u-boot u-boot-uncached edk2 edk2-1g u-boot-1g outside" -- "$cur"))
      return
      ;;
    --report | --elf | --map)
      _filedir
      return
      ;;
    --load-address | --keys | --nodes | --first-node) return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "--platform --prr --load-address --firmware --print-load-address
                             --el --keys --overrun --report --map --acpi --nodes --first-node
                             --engine --elf --skip-module-bytes --strict-digests --tpm
                             --help --version" -- "$cur"))
  else
    _filedir efi
  fi
}
complete -F _bootsim bootsim
