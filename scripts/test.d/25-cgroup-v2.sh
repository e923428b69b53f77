#!/usr/bin/env bash
# The driver containers' cgroups on a machine with cgroup v2 alone, as most distributions boot
# today, when this machine has the v1 layout (or the hybrid one, where the unified hierarchy holds
# no controller): Debian's kernel is booted in a virtual machine (qemu, without KVM where there is
# none) on an initramfs holding the container tests, their shared libraries and probes, with only
# cgroup2 mounted. There the container tests and the limits tests run for real: the device filter,
# a cgroup per container with its memory and task limits, memory past the limit ending the driver,
# forks past the limit refused, leftovers removed.
#
# Skipped, saying why, when this machine's own /sys/fs/cgroup is cgroup v2 with the memory and pids
# controllers: the ctest run has tested v2 here already.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${QUORLE_BUILD_DIR:-build}
root=$PWD

if [ "$(stat -f -c %T /sys/fs/cgroup)" = cgroup2fs ] &&
  grep -qw memory /sys/fs/cgroup/cgroup.controllers && grep -qw pids /sys/fs/cgroup/cgroup.controllers; then
  echo "skipped: /sys/fs/cgroup is cgroup v2 with memory and pids: the tests ran on it already"
  exit 0
fi

ninja -C "$build" runtime_container_test runtime_security_test container_probe security_probe >/dev/null

# Debian's kernel, fetched once into the download cache; apt checks it against the archive's
# signed index.
cache=$(bash scripts/download.sh dir)/debian
mkdir -p "$cache"
kernel_pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-/ { print $2; exit }')
[ -n "$kernel_pkg" ] || { echo "no kernel package behind linux-image-amd64" >&2; exit 1; }
deb=$(ls "$cache/${kernel_pkg}"_*.deb 2>/dev/null | head -n1 || true)
if [ -z "$deb" ]; then
  (cd "$cache" && apt-get download "$kernel_pkg" 2>/dev/null)
  deb=$(ls "$cache/${kernel_pkg}"_*.deb | head -n1)
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$tmp" --wildcards './boot/vmlinuz-*'
vmlinuz=$(ls "$tmp"/boot/vmlinuz-*)

# The initramfs: busybox, the tests at the paths they were built at (their probes are found by
# absolute path), their libraries, and the host files the containers bind in.
init=$tmp/initramfs
mkdir -p "$init"/{bin,proc,sys,dev,tmp,etc,newroot}
cp /bin/busybox "$init/bin/busybox"
cp -L /etc/localtime "$init/etc/localtime"
for t in runtime/runtime_container_test runtime/runtime_security_test runtime/container_probe \
  runtime/security_probe; do
  mkdir -p "$init$(dirname "$root/$build/$t")"
  # Without their debug information: the initramfs is a fifth of the size, and boots sooner.
  objcopy --strip-debug "$root/$build/$t" "$init$root/$build/$t"
done
for t in runtime/runtime_container_test runtime/runtime_security_test; do
  bash scripts/copy-shared-libs.sh "$root/$build/$t" "$init"
done
cat >"$init/init" <<'EOF'
#!/bin/busybox sh
# pivot_root cannot leave the initramfs: the tests run from a tmpfs root.
/bin/busybox mount -t tmpfs -o size=90% root /newroot
for entry in /*; do
  case $entry in /newroot|/proc|/sys|/dev) /bin/busybox mkdir -p "/newroot$entry" ;;
  *) /bin/busybox cp -a "$entry" /newroot/ ;; esac
done
exec /bin/busybox switch_root /newroot /bin/busybox sh /stage2
EOF
cat >"$init/stage2" <<EOF
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t cgroup2 cgroup2 /sys/fs/cgroup
echo "cgroup controllers: \$(cat /sys/fs/cgroup/cgroup.controllers)"
echo "tests start at \$(cut -d' ' -f1 /proc/uptime) s of uptime"
cd /tmp
export GTEST_COLOR=no
rc=0
$root/$build/runtime/runtime_container_test --gtest_filter='ContainerTest.ProgramSeesItsContainer:ContainerTest.EachContainerHasACgroupOfItsOwn:ContainerTest.ContainersStartFromManyThreadsAtOnce:ContainerTest.LifecycleStateAndNoZombies' || rc=1
$root/$build/runtime/runtime_security_test --gtest_filter='*DriverLimitsTest*' || rc=1
echo "tests ended at \$(cut -d' ' -f1 /proc/uptime) s of uptime"
echo "QUORLE-VM-RESULT \$rc"
poweroff -f
EOF
chmod +x "$init/init"
(cd "$init" && find . | cpio -o -H newc --quiet | gzip -1) >"$tmp/initramfs.gz"
rm -rf "$init"

accel=tcg
[ -w /dev/kvm ] && accel=kvm
log=$tmp/vm.log
echo "booting $(basename "$vmlinuz") ($accel) with cgroup v2 only"
timeout 1200 qemu-system-x86_64 -accel "$accel" -m 3072 -smp 2 -nographic -no-reboot \
  -kernel "$vmlinuz" -initrd "$tmp/initramfs.gz" \
  -append "console=ttyS0 quiet panic=-1 rdinit=/init cgroup_no_v1=all" </dev/null >"$log" 2>&1 || true
sed -n '/cgroup controllers:/,/QUORLE-VM-RESULT/p' "$log" |
  grep -E '^\[ *(OK|FAILED|SKIPPED) |controllers|uptime|Failure|Expected|Which|Skipped|QUORLE' || true
if ! grep -q '^QUORLE-VM-RESULT 0' "$log"; then
  echo "the tests failed in the virtual machine, or it did not finish; its console:" >&2
  tail -n 80 "$log" >&2
  exit 1
fi
grep -q 'DriverLimitsTest.MemoryAndTasksStopAtTheLimits/Default (' "$log" &&
  ! grep -q 'SKIPPED \] Layouts/DriverLimitsTest.MemoryAndTasksStopAtTheLimits/Default' "$log" ||
  { echo "the limits were not tested on cgroup v2" >&2; exit 1; }
