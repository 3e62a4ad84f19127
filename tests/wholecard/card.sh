#!/usr/bin/env bash
# One whole-card case: a card image held as two loop devices (the disk and
# its partition), Wine's "x:" drive a FUSE mount of the partition through
# our FAT layer (card_fs), "x::" the partition and "physicaldrive7" the
# disk, FORMAT a stand-in whose format the Linux side does here, the
# installer archive a Win32 self-extracting stand-in, and the program's
# copy whose device answers Wine lacks come from CARDSHIM.dll. The card is
# judged afterwards by fsck.fat, mtools and the emulator.
#
#   card.sh NAME --check-harness
#       the harness alone: the mount, the links, the shim and FORMAT, with
#       Wine's own tools and ours, no restore
#   card.sh NAME --kind wince|romdos|dos --run drive|dialog [--break HOW]
#       a restore of a card holding a Project folder, then the verdicts
#   card.sh NAME --kind K --run R --stop HOW
#       the first restore stops at a chosen point: killed inside FORMAT
#       (format), between the master boot record and the boot sector
#       (between-boot-records), while the installer runs (installer), in
#       the middle of the copy back (copy-back), or the card fails a write
#       in the copy back (copy-back-fails: that run must end with exit
#       status 4); then a second restore of the same card, and the
#       verdicts on what it leaves
#   card.sh NAME --kind K --run R --from CASE --break HOW
#       the verdicts on a copy of the card that case CASE restored, spoiled
#       first (unwritten-boot-sector: the formatter's boot sector in place
#       of the program's; unmarked-system-file: the first system file
#       without its marks): passes only when the verdicts find the fault
#
# Environment (set by CTest): WHOLECARD_STATE (the suite's folder and its
# Wine prefix), WHOLECARD_OUT, WHOLECARD_BINS, WINE, CFDEF, CARD_OPERATOR,
# FORMAT_STAND_IN, SFX_STAND_IN. Needs root, loop devices and /dev/fuse:
# where they are missing it says so and ends with 77 (skipped), or 1 under
# CI=true.
set -euo pipefail

name=$1
shift
kind="" run="" check_harness=0 breakage="" from="" stop=""
while (($#)); do
  case $1 in
    --check-harness) check_harness=1; shift ;;
    --kind) kind=$2; shift 2 ;;
    --run) run=$2; shift 2 ;;
    --break) breakage=$2; shift 2 ;;
    --from) from=$2; shift 2 ;;
    --stop) stop=$2; shift 2 ;;
    *) echo "card.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

missing=()
[[ $(id -u) == 0 ]] || missing+=("root")
[[ -e /dev/loop-control ]] || missing+=("/dev/loop-control")
[[ -c /dev/fuse ]] || missing+=("/dev/fuse")
for tool in losetup mkfs.fat fsck.fat mdir mattrib mcopy sfdisk xvfb-run qemu-system-i386 bsdtar blockdev; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
  echo "************************************************************************" >&2
  echo "WHOLE-CARD CASE $name NOT RUN: this machine lacks ${missing[*]}" >&2
  echo "************************************************************************" >&2
  [[ ${CI:-} == true ]] && exit 1
  exit 77
fi

out=$WHOLECARD_OUT bins=$WHOLECARD_BINS
case_dir=$WHOLECARD_STATE/cases/$name
export WINEPREFIX=$WHOLECARD_STATE/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" TZ=UTC
export MTOOLS_SKIP_CHECK=1
wine=${WINE:-wine}
letter=x disk_number=7
links=$WINEPREFIX/dosdevices
rm -rf "$case_dir"
mkdir -p "$case_dir/mnt" "$case_dir/work"
cd "$case_dir"

readonly start=2048 total=250880 heads=16 spt=63
readonly part_bytes=$(((total - start) * 512))
format_partition() {  # device; what the FORMAT stand-in leaves
  mkfs.fat -F 32 -n QV -g $heads/$spt -h $start "$1" >/dev/null
  # FORMAT's own FAT32 boot code keeps its second stage in sector 12.
  [[ $kind == dos ]] && dd if="$bins/payload_dos.bin" of="$1" bs=512 seek=12 conv=notrunc status=none
  return 0
}
# The Project folder as mtools lists it: short and long names, sizes, the
# files' times and every entry's attributes. A copy gets folders of its
# own time and may order a folder's entries otherwise: folder times are
# left out and the lines sorted.
listing() {  # device
  {
    mdir -/ -a -i "$1" ::/Project 2>/dev/null | grep -v -e '^ Volume' -e 'bytes free' -e '^Directory for' \
      -e '^Total files' -e 'files\? *[0-9 ]* bytes$' | sed -E 's/(<DIR>) +[0-9-]+ +[0-9:]+/\1/'
    mattrib -/ -i "$1" ::/Project 2>/dev/null
  } | LC_ALL=C sort
}
project=$case_dir/project
if ((!check_harness)); then
  [[ -n $kind && -n $run ]] || { echo "card.sh: --kind and --run are required" >&2; exit 2; }

  # ---- the installer archive of the kind, with its system files first
  archive_dir=$case_dir/archive
  mkdir -p "$archive_dir/SYSTEM"
  printf 'the panel system\r\n' >"$archive_dir/SYSTEM/README.TXT"
  case $kind in
    wince)
      archive=wincesys.exe boot_text="Tessarin demo panel: BLDR started from the restored card."
      system_files=(BLDR)
      # The loader reads 68 sectors from BLDR's first one.
      { cat "$bins/demo_bldr.bin"; head -c $((70 * 512)) /dev/zero; } | head -c $((70 * 512)) >"$archive_dir/BLDR" ;;
    romdos)
      archive=romdossys.exe boot_text="PAYLOAD romdos"
      system_files=(IBMBIO.COM IBMDOS.COM)
      { cat "$bins/payload_romdos.bin"; head -c 1024 /dev/zero; } >"$archive_dir/IBMBIO.COM"
      printf 'ROM-DOS kernel stand-in\r\n' >"$archive_dir/IBMDOS.COM" ;;
    dos)
      archive=dossys.exe boot_text="PAYLOAD dos"
      system_files=(io.sys msdos.sys drvspace.bin)
      for f in "${system_files[@]}"; do printf '%s stand-in\r\n' "$f" >"$archive_dir/$f"; done ;;
    *) echo "card.sh: unknown kind $kind" >&2; exit 2 ;;
  esac
  (cd "$archive_dir" && bsdtar --format zip --options zip:compression=store -cf "$case_dir/archive.zip" \
    "${system_files[@]}" SYSTEM)
fi
if [[ -n $from ]]; then
  source_dir=$WHOLECARD_STATE/cases/$from
  if [[ ! -s $source_dir/operator.log || ! -e $source_dir/card.img ]]; then
    echo "case $from has left no restored card to judge: run it first (ctest -L wholecard runs both)" >&2
    exit 1
  fi
  cp --sparse=always "$source_dir/card.img" card.img
  cp "$source_dir/project-before.txt" "$source_dir/operator.log" .
  cp -r "$source_dir/project" project
  status=$(tr -d '\r' <operator.log | sed -n 's/^exit: //p' | tail -1)
else
# ---- the card: 128 MB (a CF1 card of the sample definitions), one FAT32
# partition at sector 2048; 16 heads and 63 sectors per track, as the
# emulator's disk reports them and the partition entry and BPB say.
truncate -s $((total * 512)) card.img
printf 'label: dos\nstart=%d, type=0c\n' $start | sfdisk -q card.img
chs() {  # the three CHS bytes for a sector
  local lba=$1 c h s
  c=$((lba / (heads * spt))) h=$(((lba / spt) % heads)) s=$((lba % spt + 1))
  ((c > 1023)) && c=1023 h=$((heads - 1)) s=$spt
  printf "\\x$(printf %02x $h)\\x$(printf %02x $(((c >> 2 & 0xC0) | s)))\\x$(printf %02x $((c & 0xFF)))"
}
chs $start | dd of=card.img bs=1 seek=$((446 + 1)) conv=notrunc status=none
chs $((total - 1)) | dd of=card.img bs=1 seek=$((446 + 5)) conv=notrunc status=none

disk_dev="" part_dev="" fs_pid="" service_pid=""
unmount() {
  if mountpoint -q "$case_dir/mnt"; then
    umount "$case_dir/mnt" 2>/dev/null || umount -l "$case_dir/mnt" || true
  fi
  if [[ -n $fs_pid ]]; then
    wait "$fs_pid" 2>/dev/null || true
    fs_pid=""
  fi
}
detach() {
  sync
  for dev in $part_dev $disk_dev; do
    blockdev --flushbufs "$dev" 2>/dev/null || true
    losetup -d "$dev" 2>/dev/null || true
  done
  part_dev="" disk_dev=""
}
cleanup() {
  [[ -n $service_pid ]] && kill "$service_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  unmount
  detach
  rm -f "$links/$letter:" "$links/$letter::" "$links/physicaldrive$disk_number"
}
trap cleanup EXIT

attach() {
  disk_dev=$(losetup -f --show card.img)
  part_dev=$(losetup -f --show -o $((start * 512)) --sizelimit $part_bytes card.img)
}
mount_card() {  # [VAR=VALUE...]: card_fs's faults
  env "$@" "$out/card_fs" "$part_dev" "$case_dir/mnt" -f -o allow_other >>card_fs.log 2>&1 &
  fs_pid=$!
  for _ in $(seq 100); do mountpoint -q "$case_dir/mnt" && return 0; sleep 0.1; done
  echo "card_fs did not mount the partition:" >&2
  cat card_fs.log >&2
  exit 1
}

attach
format_partition "$part_dev"

# ---- the Project folder the restore must keep: long names, names whose
# short forms clash, a subfolder, an empty file, a read-only file.
mkdir -p "$project/Project/Recipes/Line 2"
printf 'recipe one\r\n' >"$project/Project/Recipes/Recipe number one.rcp"
printf 'recipe two\r\n' >"$project/Project/Recipes/Recipe number two.rcp"
head -c 300000 /dev/urandom >"$project/Project/Recipes/Line 2/trend data.bin"
: >"$project/Project/empty.txt"
printf 'settings\r\n' >"$project/Project/SETTINGS.INI"
mcopy -s -i "$part_dev" "$project/Project" ::/
mattrib -i "$part_dev" +r ::/Project/SETTINGS.INI
listing "$part_dev" >project-before.txt

# ---- Wine's view of the card
mount_card
mkdir -p "$links"
ln -sfn "$case_dir/mnt" "$links/$letter:"
ln -sfn "$part_dev" "$links/$letter::"
ln -sfn "$disk_dev" "$links/physicaldrive$disk_number"
"$wine" reg add 'HKLM\Software\Wine\Drives' /v "$letter:" /d floppy /f >/dev/null
# That Wine session had no display: let it end before a program that makes
# windows starts, or that program joins it and its dialog cannot be made.
wineserver -w
cp "$FORMAT_STAND_IN" "$WINEPREFIX/drive_c/windows/system32/format.com"
export TESSARIN_CARD_LETTER=${letter^^} TESSARIN_CARD_DISK=$disk_number TESSARIN_CARD_START=$((start * 512))
export TESSARIN_CARD_BYTES=$part_bytes
winpath() { echo "Z:${1//\//\\}"; }
export TESSARIN_FORMAT_REQUEST
TESSARIN_FORMAT_REQUEST=$(winpath "$case_dir/format.request")
export TESSARIN_SHIM_LOG
TESSARIN_SHIM_LOG=$(winpath "$case_dir/shim.log")

# The format service: the stand-in's request formats the partition
# underneath the mount, as FORMAT would.
(
  while true; do
    if [[ -e format.request ]]; then
      echo "format: $(cat format.request)" >>format.log
      format_partition "$part_dev" >>format.log 2>&1
      if [[ -e stop-in-format ]]; then
        # Stopped inside FORMAT: the card is blank, FORMAT never answers.
        rm -f stop-in-format format.request
        touch stop.mark
        continue
      fi
      echo 0 >format.request.done.tmp
      rm -f format.request
      mv format.request.done.tmp format.request.done
    fi
    sleep 0.1
  done
) &
service_pid=$!

if ((check_harness)); then
  kind=wince
  # Wine sees the card's files with their names, writes through to the
  # FAT volume, and the shim answers for the card.
  xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$wine" cmd /c \
    "dir /a $letter:\\Project & echo made by wine>$letter:\\Made_by_Wine.text & attrib +h $letter:\\Made_by_Wine.text & attrib +s $letter:\\Made_by_Wine.text & attrib +r $letter:\\Made_by_Wine.text" \
    >wine-dir.txt 2>&1 || true
  failed=0
  grep -q 'Recipes' wine-dir.txt || { echo "Wine does not list the card's Project folder:"; cat wine-dir.txt; failed=1; }
  sync
  got=$(mattrib -/ -i "$part_dev" "::/Made_by_Wine.text" 2>/dev/null || true)
  [[ $got == *SHR*"Made_by_Wine.text"* ]] || { echo "a file Wine made and marked: mattrib says '$got'"; failed=1; }
  [[ $(mtype -i "$part_dev" "::/Made_by_Wine.text" | tr -d '\r\n ') == madebywine ]] || { echo "its contents differ"; failed=1; }
  listing "$part_dev" | diff project-before.txt - || { echo "the Project folder changed"; failed=1; }
  # A format underneath the mount is seen at once.
  format_partition "$part_dev"
  [[ -z $(ls -A "$case_dir/mnt") ]] || { echo "the mount still shows files after a format: $(ls -A "$case_dir/mnt")"; failed=1; }
  exit $failed
fi

cat "$SFX_STAND_IN" archive.zip >"work/$archive"
cp "$out/program/Tessarin.exe" "$out/program/CARDSHIM.dll" work/
cp "$CFDEF" work/CFDef.ini

# ---- the restore, as the operator does it
run_program() {  # log file; sets status
  status=0
  xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$wine" "$CARD_OPERATOR" \
    "$(winpath "$case_dir/work/Tessarin.exe")" "$(winpath "$case_dir/work")" "$run" "$letter" \
    >"$1" 2>&1 || status=$?
  wineserver -w || true
}

# The Unix processes of this case's prefix whose command line holds text.
our_pids() {
  local pid
  for pid in $(pgrep -f -- "$1" || true); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "$pid"
  done
  return 0
}

if [[ -n $stop ]]; then
  faults=()
  case $stop in
    format) touch stop-in-format ;;
    between-boot-records) export TESSARIN_SHIM_STOP_AFTER_WRITE=1 ;;
    installer)
      export TESSARIN_SFX_HOLD_AFTER=1
      faults=("CARD_FS_MARK=$case_dir/stop.mark" "CARD_FS_MARK_AFTER=${system_files[0]}:1") ;;
    copy-back) faults=("CARD_FS_MARK=$case_dir/stop.mark" "CARD_FS_MARK_AFTER=Project/:2") ;;
    copy-back-fails) faults=("CARD_FS_FAIL_WRITES=Project/Recipes") ;;
    *) echo "card.sh: unknown stop $stop" >&2; exit 2 ;;
  esac
  unmount
  mount_card "${faults[@]}"
  # The stop: the program (and FORMAT or the installer, if running) killed
  # once the mark appears.
  (
    while [[ ! -e stop.mark ]]; do sleep 0.05; done
    # Wine shows a process's Windows command line: the program's own, not
    # the operator's, which names the program after its own name.
    pids=$(our_pids '^"?Z:[^ ]*\\Tessarin\.exe("| |$)'; our_pids '^"?C:[^ ]*\\format\.com("| |$)'
      our_pids "^\"?([^ ]*\\\\)?${archive//./\\.}(\"| |\$)")
    echo "stopped: killing $(echo $pids)" >>stop.log
    # shellcheck disable=SC2086
    [[ -n $pids ]] && kill -9 $pids
  ) &
  stopper_pid=$!
  run_program first-run.log
  kill "$stopper_pid" 2>/dev/null || true
  first_status=$status
  echo "--- first run, stopped ($stop): exit status $first_status"
  cat first-run.log stop.log 2>/dev/null || true
  unset TESSARIN_SHIM_STOP_AFTER_WRITE TESSARIN_SFX_HOLD_AFTER
  rm -f stop-in-format stop.mark format.request format.request.done
  unmount
  mount_card
  if [[ $stop == copy-back-fails && $first_status != 4 ]]; then
    echo "FAILED: the run whose copy back failed ended with exit status $first_status, want 4"
    exit 1
  fi
  # A process killed from outside ends with status 0 under Wine: the stop
  # is proven by the stopper's or the shim's own note instead.
  if [[ $stop != copy-back-fails ]] && ! grep -qs -e '^stopped: killing [0-9]' stop.log &&
    ! grep -qs '^stopped after write' shim.log; then
    echo "FAILED: the first run was not stopped ($stop)"
    exit 1
  fi
  echo "--- second run"
fi
run_program operator.log
kill "$service_pid" 2>/dev/null || true
service_pid=""
unmount
detach
cat operator.log

fi

# ---- the verdicts, from tools that are not ours
dd if=card.img of=partition.img bs=1M skip=$((start * 512 >> 20)) conv=sparse status=none
case $breakage in
  "") ;;
  unwritten-boot-sector)
    # The formatter's boot sector in place of the program's.
    cp partition.img fresh.img
    format_partition fresh.img
    dd if=fresh.img of=partition.img bs=512 count=1 conv=notrunc status=none
    dd if=partition.img of=card.img bs=512 seek=$start count=1 conv=notrunc status=none ;;
  unmarked-system-file)
    mattrib -i partition.img -r -s -h "::/${system_files[0]}"
    dd if=partition.img of=card.img bs=1M seek=$((start * 512 >> 20)) conv=notrunc status=none ;;
  *) echo "card.sh: unknown breakage $breakage" >&2; exit 2 ;;
esac

findings=()
[[ $status == 0 ]] || findings+=("the program's exit status is $status, want 0")
if [[ $run == dialog ]]; then
  grep -q "^question: .*drive $letter:?" operator.log || findings+=("the question does not name drive $letter:")
  grep -q '^box: System restored' operator.log || findings+=("no success box")
fi

fsck_out=$(fsck.fat -n partition.img 2>&1) || true
known=0
while IFS= read -r line; do
  if [[ $line == "  "* ]] && ((known)); then continue; fi
  known=0
  case $line in
    "There are differences between boot sector and its backup."* | "This is mostly harmless. Differences:"* | *label*"boot sector"*)
      known=1; continue ;;
    "" | "fsck.fat "* | "Leaving filesystem unchanged." | "partition.img: "*) continue ;;
  esac
  findings+=("fsck.fat: $line")
done <<<"$fsck_out"

for f in "${system_files[@]}"; do
  attributes=$(mattrib -i partition.img "::/$f" 2>&1 || true)
  letters=${attributes%%::*}
  letters=${letters// /}
  [[ $letters == ASHR ]] || findings+=("system file $f: attributes '$letters', want ASHR")
  cmp -s <(mtype -i partition.img "::/$f") "$archive_dir/$f" || findings+=("system file $f: contents differ")
done
mtype -i partition.img ::/SYSTEM/README.TXT | cmp -s - "$archive_dir/SYSTEM/README.TXT" ||
  findings+=("SYSTEM/README.TXT missing or changed")

listing partition.img >project-after.txt || true  # no Project folder at all: the diff names it
diff project-before.txt project-after.txt >project.diff || findings+=("the Project folder differs: $(cat project.diff)")
rm -rf restored && mkdir restored
mcopy -s -n -i partition.img ::/Project restored/ 2>/dev/null || true
diff -r "$project/Project" restored/Project >contents.diff 2>&1 || findings+=("Project contents differ: $(head -5 contents.diff)")

: >debug.txt
timeout 30 qemu-system-i386 -machine pc -m 32 -display none -no-reboot -boot c -net none \
  -icount shift=4,sleep=off \
  -drive file=card.img,format=raw,if=none,id=card \
  -device ide-hd,drive=card,cyls=$((total / (heads * spt))),heads=$heads,secs=$spt,bios-chs-trans=none \
  -debugcon file:debug.txt -serial null \
  -device isa-debug-exit,iobase=0xf4,iosize=0x01 >/dev/null 2>&1 || true
grep -qF -- "$boot_text" debug.txt || findings+=("the card does not boot: no '$boot_text' on the debug console")

if [[ -n $breakage ]]; then
  if ((${#findings[@]} == 0)); then
    echo "the card spoiled by $breakage passed every verdict"
    exit 1
  fi
  printf 'found, as it must be: %s\n' "${findings[@]}"
  exit 0
fi
if ((${#findings[@]})); then
  printf 'FAILED: %s\n' "${findings[@]}"
  echo "--- shim:"; cat shim.log 2>/dev/null || true
  echo "--- format:"; cat format.log 2>/dev/null || true
  echo "--- card_fs:"; tail -20 card_fs.log 2>/dev/null || true
  echo "--- program's log:"; tail -40 "$WINEPREFIX"/drive_c/users/*/AppData/Local/Tessarin/Tessarin.log 2>/dev/null || true
  exit 1
fi
echo "restored: exit 0, fsck clean, system files marked, Project identical, boots to '$boot_text'"
