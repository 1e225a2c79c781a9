# The guest machine of the real-kernel test, sourced by run-kernel-test and
# by the real-stack benchmark (bench/kernel/run-kernel-bench): where the
# kernels are, which modules the guest loads and in which order, and the
# QEMU devices behind them. Nothing here runs by itself.

# Kernels besides the installed ones: Debian kernel packages that
# scripts/setup unpacked (not installed) here, one folder per package with
# the package's boot/ and lib/modules/ trees.
kt_cache_dir() {
  echo "${UCODEPUSH_KERNEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ucodepush/kernels}"
}

# kt_find_kernel GENERATION (6.1, 6.12): the newest kernel of that
# generation, installed or unpacked, that ships scsi_debug and its module
# index. Sets kt_root (the tree it lives in, "/" when installed) and kt_ver.
kt_find_kernel() {
  local gen=$1 root v
  kt_root=
  kt_ver=
  for root in / "$(kt_cache_dir)"/*/; do
    [ -d "${root}lib/modules" ] || continue
    for v in $(ls "${root}lib/modules"); do
      case $v in "$gen".*) ;; *) continue ;; esac
      [ -f "${root}boot/vmlinuz-$v" ] && [ -f "${root}lib/modules/$v/modules.dep" ] || continue
      [ -n "$(find "${root}lib/modules/$v/kernel/drivers/scsi" -name 'scsi_debug.ko*' 2>/dev/null)" ] || continue
      if [ -z "$kt_ver" ] || [ "$(printf '%s\n%s\n' "$kt_ver" "$v" | sort -V | tail -n 1)" = "$v" ]; then
        kt_root=$root
        kt_ver=$v
      fi
    done
  done
  [ -n "$kt_ver" ]
}

# The guest's drives come up in stages: each stage loads its drivers (with
# their dependencies) and waits until that many sg devices exist. Loading
# one host adapter after the other fixes the numbering of /dev/sg*. Two
# device sets, each booted on its own:
#
# "disks": the kernel's own SCSI target and SATA disks behind libata's SAT
#   sg0, sg1  scsi_debug, two targets
#   sg2, sg3  QEMU SATA disks on AHCI
#
# "adapters": devices that are not disks, host adapters and USB bridges
#   sg0       QEMU SATA disk on AHCI
#   sg1       QEMU ATAPI DVD drive on AHCI (libata relays its commands)
#   sg2, sg3  QEMU SCSI disk and SCSI CD drive on virtio-scsi
#   sg4       QEMU SCSI disk behind the MegaRAID SAS HBA (megaraid_sas)
#   sg5       QEMU SCSI disk behind the LSI 53C895A SCSI HBA (sym53c8xx)
#   sg6       QEMU SCSI disk behind a USB mass storage bridge (usb-storage)
#   sg7       QEMU SCSI disk behind a USB attached SCSI bridge (uas)
#
# (Linux finds no disk behind QEMU's mptsas1068, so that HBA is left out.)
kt_stages() {
  case $1 in
    disks) KT_STAGES=("2 sg sd_mod scsi_debug" "4 ahci") ;;
    adapters) KT_STAGES=("0 sg sd_mod sr_mod" "2 ahci" "4 virtio_pci virtio_scsi"
                         "5 megaraid_sas" "6 sym53c8xx" "7 xhci_pci usb_storage" "8 uas") ;;
    *) return 1 ;;
  esac
}
KT_SETS="disks adapters"

# scsi_debug's INQUIRY strings are global to its drives; delay=0 lifts its
# default per-command delay. usb-storage otherwise waits a second before it
# scans a new bridge.
declare -A KT_PARAMS=(
  [scsi_mod]="scan=sync"
  [scsi_debug]="num_tgts=2 delay=0 inq_vendor=CORVANE inq_product=KVSD-1000 inq_rev=R100"
  [usb_storage]="delay_use=0"
)

# kt_modules SET DIR LOADLIST: copies every module the set's stages need, with its
# dependencies (soft ones included, as modprobe orders them), uncompressed
# into DIR, and writes the guest's load list: "load FILE PARAMS" in
# dependency order (busybox insmod resolves nothing), "try FILE" for a
# processor-specific module that may refuse the emulated CPU, and
# "wait N STAGE" after each stage.
kt_modules() {
  local dir=$2 list=$3 stage count mods m line path name
  local -A have=()
  kt_stages "$1" || return 1
  : > "$list"
  for stage in "${KT_STAGES[@]}"; do
    read -r count mods <<< "$stage"
    for m in $mods; do
      local deps
      deps=$(modprobe -d "$kt_root" -S "$kt_ver" --show-depends "$m") || {
        echo "kernel test: module $m not found for kernel $kt_ver" >&2
        return 1
      }
      while read -r line; do
        case $line in
          insmod\ *) path=$(echo "$line" | cut -d' ' -f2) ;;
          *) continue ;;  # builtin
        esac
        name=$(basename "$path")
        name=${name%%.ko*}
        name=${name//-/_}
        [ -z "${have[$name]:-}" ] || continue
        have[$name]=1
        case $path in
          *.ko) cp "$path" "$dir/$name.ko" ;;
          *.ko.xz) xz -dc "$path" > "$dir/$name.ko" ;;
          *.ko.zst) zstd -qdc "$path" > "$dir/$name.ko" ;;
          *) echo "kernel test: module $name has an unknown form: $path" >&2; return 1 ;;
        esac
        case $path in
          */arch/*) echo "try $name.ko" >> "$list" ;;
          *) echo "load $name.ko ${KT_PARAMS[$name]:-}" >> "$list" ;;
        esac
      done <<< "$deps"
    done
    echo "wait $count $mods" >> "$list"
  done
}

# The SATA disk of both sets, whose IDENTIFY data carries the model, serial
# and firmware revision given here.
KT_SATA_KV=(-device ide-hd,drive=sata0,bus=ahci.0,model="KVS-2000 SATA TEST DISK",serial=KVSN0001,ver="KF 01.02")

# kt_machine SET: sets kt_machine_args, the QEMU devices of the set (see the
# stages above), on null block devices that read as zeros.
kt_machine() {
  local n
  kt_machine_args=()
  for n in sata0 sata1 vhd mhd lhd bhd uhd; do
    kt_machine_args+=(-blockdev "driver=null-co,node-name=$n,size=67108864,read-zeroes=on")
  done
  case $1 in
    disks) kt_machine_args+=(
      -device ahci,id=ahci "${KT_SATA_KV[@]}"
      -device ide-hd,drive=sata1,bus=ahci.1,model="OTHER MODEL SATA DISK",serial=OTSN0002,ver=OT02
    ) ;;
    adapters) kt_machine_args+=(
      # AHCI: the SATA disk and an empty ATAPI DVD drive.
      -device ahci,id=ahci "${KT_SATA_KV[@]}"
      -device ide-cd,bus=ahci.1,serial=ATAPISN1,ver=CD01
      # virtio-scsi, 32 sectors (16 KiB) per command: a disk and an empty CD drive.
      -device virtio-scsi-pci,id=vscsi,max_sectors=32
      -device scsi-hd,drive=vhd,bus=vscsi.0,scsi-id=0,lun=0,vendor=CORVANE,product="VIRTIO SCSI DISK",ver=H102,serial=VIRTSN02
      -device scsi-cd,bus=vscsi.0,scsi-id=1,lun=0,ver=CD03,serial=SCSICD03
      # Emulated SAS and parallel SCSI host adapters, one disk each.
      -device megasas,id=mega
      -device scsi-hd,drive=mhd,bus=mega.0,scsi-id=0,lun=0,vendor=CORVANE,product="MEGASAS DISK",ver=H104,serial=MEGASN04
      -device lsi53c895a,id=lsi
      -device scsi-hd,drive=lhd,bus=lsi.0,scsi-id=0,lun=0,vendor=CORVANE,product="LSI53C895A DISK",ver=H105,serial=LSISN005
      # USB 3 host with two bridges: Bulk-Only Transport and USB Attached SCSI.
      -device qemu-xhci,id=xhci
      -device usb-bot,id=bot,bus=xhci.0,port=1
      -device scsi-hd,drive=bhd,bus=bot.0,scsi-id=0,lun=0,vendor=CORVANE,product="USB BOT DISK",ver=H106,serial=BOTSN006
      -device usb-uas,id=uas,bus=xhci.0,port=2
      -device scsi-hd,drive=uhd,bus=uas.0,scsi-id=0,lun=0,vendor=CORVANE,product="USB UAS DISK",ver=H107,serial=UASSN007
    ) ;;
    *) return 1 ;;
  esac
}

# kt_boot_args WORK: sets kt_boot_args, how QEMU starts the kernel. The
# uncompressed kernel boots straight through its PVH entry with qboot,
# about twice as fast as the bzImage through SeaBIOS; the uncompressed
# image is kept in WORK for the next boot.
kt_boot_args() {
  local work=$1 here vmlinux
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  kt_boot_args=(-kernel "${kt_root}boot/vmlinuz-$kt_ver")
  if [ -f /usr/share/qemu/qboot.rom ]; then
    vmlinux=$work/vmlinux-$kt_ver
    if [ ! -s "$vmlinux" ]; then
      python3 "$here/ktool.py" vmlinux "${kt_root}boot/vmlinuz-$kt_ver" "$vmlinux.tmp" &&
        mv "$vmlinux.tmp" "$vmlinux" || rm -f "$vmlinux.tmp"
    fi
    if [ -s "$vmlinux" ]; then
      kt_boot_args=(-bios /usr/share/qemu/qboot.rom -kernel "$vmlinux")
    fi
  fi
}

# kt_run_guest SET WORK INITRD MEMORY TIMEOUT: boots the guest with the
# set's devices once; its console goes to WORK/console.log, its results to
# WORK/serial1.txt. Returns QEMU's exit code.
kt_run_guest() {
  local set=$1 work=$2 initrd=$3 mem=$4 limit=$5
  kt_boot_args "$work"
  kt_machine "$set"
  rm -f "$work/console.log" "$work/serial1.txt"
  timeout "$limit" qemu-system-x86_64 -accel tcg -M pc -m "$mem" -smp 1 \
    -nodefaults -display none -monitor none -no-reboot \
    "${kt_boot_args[@]}" -initrd "$initrd" \
    -append "console=ttyS0 panic=-1 quiet" \
    -serial "file:$work/console.log" -serial "file:$work/serial1.txt" \
    "${kt_machine_args[@]}" < /dev/null
}
