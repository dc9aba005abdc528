#!/bin/busybox sh
# /init of the emulated PC of the machine test stage. Runs every check once, packs the outputs and
# prints them on the serial console between two marker lines, then powers the machine off. It judges
# nothing: the host compares.
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /tmp /r
mount -t tmpfs tmpfs /tmp

mode=unknown
for a in $(cat /proc/cmdline); do
    case $a in kivmode=*) mode=${a#kivmode=} ;; esac
done
echo "kiv-guest: checks of the $mode boot"

# One check: its standard output, standard error and exit status, each in a file of its own.
n=0
check() {
    name=$1
    shift
    n=$((n + 1))
    echo "kiv-guest: $(cut -d' ' -f1 /proc/uptime)s $name"
    "$@" >/r/$name.out 2>/r/$name.err
    echo $? >/r/$name.status
}

# Packs the outputs, prints them on the console and powers the machine off.
finish() {
    cut -d' ' -f1 /proc/uptime >/r/uptime-end
    cd /r && tar cf /tmp/results.tar . && gzip -9 /tmp/results.tar
    echo "==== KIV-RESULTS BEGIN ($n checks) ===="
    base64 /tmp/results.tar.gz
    echo "==== KIV-RESULTS END ===="
    sync
    poweroff -f
}

# nicdbgd (with the environment given, as NAME=VALUE words), reached from gdb-multiarch on the host through
# QEMU's user network.
debug_session() {
    insmod /lib/e1000.ko 2>/r/insmod.err
    ip link set lo up
    ip link set eth0 up && ip addr add 10.0.2.15/24 dev eth0
    env "$@" nicdbgd -l 0.0.0.0 -p 3000 >/r/card-nicdbgd.out 2>/r/card-nicdbgd.err &
    dbg=$!
    i=0
    while [ $i -lt 30 ] && ! grep -q Listening /r/card-nicdbgd.err 2>/dev/null && kill -0 $dbg 2>/dev/null; do
        sleep 1
        i=$((i + 1))
    done
    echo "kiv-guest: nicdbgd listens"
    # The debugger detaches and the server ends; it is stopped after two minutes otherwise.
    i=0
    while [ $i -lt 120 ] && kill -0 $dbg 2>/dev/null; do
        sleep 1
        i=$((i + 1))
    done
    kill $dbg 2>/dev/null
    wait $dbg
    echo $? >/r/card-nicdbgd.status
}

echo "$mode" >/r/mode
cut -d' ' -f1 /proc/uptime >/r/uptime-start
cp /proc/iomem /r/iomem.txt

# The boots with the kernel locked down have checks of their own.
case $mode in
iommu | lockdown | secureboot)
    . /lockdown.sh
    finish
    ;;
esac

# Configuration space: lspci against each method of the library.
for x in x xxx xxxx; do
    check lspci-$x lspci -n$x
    check sysfs-$x kivscan -m sysfs -$x
done
for x in x xxx xxxx; do
    check iocf8-$x kivscan -m iocf8 -$x
done
check lspci-conf1-xxxx lspci -A intel-conf1 -nxxxx
# What the port-I/O method costs in system calls, beside lspci's: the host prints both and the ratio.
check syscalls-iocf8 strace -f -c -o /r/syscalls-iocf8.txt kivscan -m iocf8 -xxxx
check syscalls-conf1 strace -f -c -o /r/syscalls-conf1.txt lspci -A intel-conf1 -nxxxx
# The memory-mapped method as the automatic choice finds it: by its probe, without KIV_MM_BASE.
check mm-x env KIV_PCI=mm KIV_VERBOSE=1 kivscan -x
if [ "$(cat /r/mm-x.status)" = 0 ]; then
    for x in xxx xxxx; do
        check mm-$x env KIV_PCI=mm kivscan -$x
    done
fi

# Physical mapping of ivshmem's shared memory (BAR2), which the host wrote a pattern into.
shm=
for d in /sys/bus/pci/devices/*; do
    if [ "$(cat $d/vendor)" = 0x1af4 ] && [ "$(cat $d/device)" = 0x1110 ]; then
        shm=$(sed -n 3p $d/resource | cut -d' ' -f1)
    fi
done
echo "$shm" >/r/shm-address
if [ -n "$shm" ]; then
    a=$((shm))
    check phys-devmem-read kivphys read $a 64
    check phys-devmem-write kivphys write $((a + 0x1000)) "written by the guest through /dev/mem"
    mv /dev/mem /dev/mem.away
    check phys-resource-read kivphys read $a 64
    check phys-resource-write kivphys write $((a + 0x2000)) "written by the guest through the resource file"
    check phys-resource-readback kivphys read $((a + 0x1000)) 37
    mv /dev/mem.away /dev/mem
fi

# The stand-in card (QEMU's standard VGA: 16 MiB of memory at BAR0) with /dev/mem.
check card-memsweep-sysfs env KIV_H6_VID=0x1234 KIV_H6_DID=0x1111 KIV_PCI=sysfs memsweep
check card-memsweep-iocf8 env KIV_H6_VID=0x1234 KIV_H6_DID=0x1111 KIV_PCI=iocf8 memsweep

# The Vorn cards that kivsim qemu serves through QEMU's proxy device, where QEMU placed them.
for d in /sys/bus/pci/devices/*; do
    if [ "$(cat $d/vendor)" = 0x1e5a ]; then echo "${d##*/}"; fi
done >/r/cards
card=$(head -n 1 /r/cards)
# The upgrade sequence through the kernel's files, as on the simulator (the host compares the two).
cd /cards
while read -r name cmd; do
    # shellcheck disable=SC2086
    check card-$name env KIV_PCI=sysfs $cmd </dev/null
done </cards/sequence
# The diagnostics on the first card.
check card-memsweep env KIV_PCI=sysfs memsweep --range 0x110000,0x2000
check card-ramcheck env KIV_PCI=sysfs ramcheck
check card-mmiorate env KIV_PCI=sysfs mmiorate -N 16 -l 256
check card-linkfix-check linkfix --check
if [ "$mode" = relaxed ]; then
    # The classic methods reach the cards as well.
    for m in iocf8 mm; do
        check card-query-$m env KIV_PCI=$m nicflash --query
        check card-verify-$m env KIV_PCI=$m nicflash --verify vorn-5.0.2.bin -p pxe
        check card-memsweep-$m env KIV_PCI=$m memsweep --range 0x110000,0x2000
    done
fi
cd /
# What one forwarded access costs.
if [ -n "$card" ]; then check card-bench kivphys bench /sys/bus/pci/devices/$card 2000; fi

# nicdbgd, reached from gdb-multiarch on the host through QEMU's user network.
debug_session KIV_PCI=sysfs

# Without a card: every program stops with its own message and status. The cards are left out of the
# kernel's files the programs see.
mkdir -p /tmp/nocard
for d in /sys/bus/pci/devices/*; do
    if [ "$(cat $d/vendor)" != 0x1e5a ]; then ln -s "$(readlink -f $d)" /tmp/nocard/${d##*/}; fi
done
nocard() {
    name=$1
    shift
    check nocard-$name env KIV_PCI=sysfs KIV_SYSFS_ROOT=/tmp/nocard "$@"
}
cd /share
nocard nicflash nicflash bundle.bin
cd /
nocard nicdbgd nicdbgd
nocard memsweep memsweep
nocard ramcheck ramcheck
nocard mmiorate mmiorate
nocard linkfix linkfix
nocard linkfix-d linkfix -d
# linkfix when the kernel's files cannot serve: the window, or a refusal before anything is touched.
check linkfix-nosysfs env KIV_SYSFS_ROOT=/nonexistent linkfix

finish
