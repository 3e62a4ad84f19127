# What the benchmarks share: the installer, the project folder, the card
# and the same work done by hand with the underlying tools. Sourced with
# work (the benchmark's folder), start (the partition's first sector) and
# offset (its byte offset) set.

# The installer: BLDR first, a 64 MB system image and 300 files of 128 KB,
# random so that they do not compress away.
make_installer() {
  mkdir -p "$work/installer/WINDOWS"
  head -c 4096 /dev/urandom >"$work/installer/BLDR"
  head -c $((64 << 20)) /dev/urandom >"$work/installer/NK.BIN"
  for i in $(seq 1 300); do head -c $((128 << 10)) /dev/urandom >"$work/installer/WINDOWS/file$i.dll"; done
  mkdir -p "$work/dir"
  src/linux/demo/make_sfx.sh "$1" "$work/dir/wincesys.exe" "$work/installer" BLDR NK.BIN WINDOWS
  cp src/res/cfdef_sample.ini "$work/dir/CFDef.ini"
  echo "bench: installer archive $(du -m "$work/dir/wincesys.exe" | cut -f1) MB" >&2
}

# A project folder of N files in 50 folders, 1 to 8 KB each.
make_project() {
  local root=$1 files=$2
  for d in $(seq 1 50); do mkdir -p "$root/Project/area$d"; done
  for i in $(seq 1 "$files"); do
    head -c $(((i % 8 + 1) * 1024)) /dev/urandom >"$root/Project/area$((i % 50 + 1))/item$i.dat"
  done
}

# A 1 GiB card with a FAT32 partition that holds the project folder.
make_card() {
  local card=$1 project=$2
  truncate -s 1G "$card"
  echo "start=$start, type=c" | sfdisk --quiet --wipe always "$card" 2>/dev/null
  mkfs.fat -F 32 -n QV -h $start --offset=$start "$card" $(((2097152 - start) / 2)) >/dev/null
  mcopy -s -i "$card@@$offset" "$project/Project" ::/
}
