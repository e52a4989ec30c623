#!/usr/bin/env bash
# Runs the full-disk test with its temporary folder on a 1 MiB tmpfs mounted for the run.
# Mounting needs root (or the right to mount); where that is missing the test is skipped
# (exit code 77) with the reason.
# disk_full.sh TEST_EXE WINE_RUN MOUNT_DIR
set -u
test_exe=$1
wine_run=$2
mount_dir=$3
if [ "$(id -u)" != 0 ]; then
  echo "skipped: mounting the small tmpfs for TEMP needs root"
  exit 77
fi
mkdir -p "$mount_dir"
if mountpoint -q "$mount_dir"; then umount "$mount_dir"; fi
if ! message=$(mount -t tmpfs -o size=1m,mode=0777 tarvex-small-disk "$mount_dir" 2>&1); then
  echo "skipped: cannot mount a tmpfs here: $message"
  exit 77
fi
trap 'umount "$mount_dir"; rmdir "$mount_dir"' EXIT
TARVEX_SMALL_DISK="$mount_dir" "$wine_run" "$test_exe"
