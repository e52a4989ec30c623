#!/usr/bin/env bash
# Runs a full-disk test with a small tmpfs mounted for the run and named in TARVEX_SMALL_DISK.
# Mounting needs root (or the right to mount); where that is missing the test is skipped
# (exit code 77) with the reason.
# disk_full.sh TEST_EXE WINE_RUN MOUNT_DIR SIZE [TEST_ARGS...]
# SIZE: the tmpfs's size as mount takes it (1m), or room-for:DIR, the bytes of DIR's files
# plus 2 MiB: one more than the margin a cache fill asks of the disk before it starts.
set -u
test_exe=$1
wine_run=$2
mount_dir=$3
size=$4
shift 4
if [ "$(id -u)" != 0 ]; then
  echo "skipped: mounting the small tmpfs needs root"
  exit 77
fi
case $size in
  room-for:*)
    dir=${size#room-for:}
    bytes=$(find "$dir" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
    if [ "$bytes" -eq 0 ]; then
      echo "no files in $dir to size the disk by"
      exit 1
    fi
    size=$(( (bytes + 2 * 1048576 + 4095) / 4096 * 4096 ))
    ;;
esac
mkdir -p "$mount_dir"
if mountpoint -q "$mount_dir"; then umount "$mount_dir"; fi
if ! message=$(mount -t tmpfs -o size="$size",mode=0777 tarvex-small-disk "$mount_dir" 2>&1); then
  echo "skipped: cannot mount a tmpfs here: $message"
  exit 77
fi
trap 'umount "$mount_dir"; rmdir "$mount_dir"' EXIT
TARVEX_SMALL_DISK="$mount_dir" "$wine_run" "$test_exe" "$@"
