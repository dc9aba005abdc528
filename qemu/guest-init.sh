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

echo "$mode" >/r/mode
cut -d' ' -f1 /proc/uptime >/r/uptime-start
cp /proc/iomem /r/iomem.txt

# Configuration space: lspci against each method of the library.
for x in x xxx xxxx; do
    check lspci-$x lspci -n$x
    check sysfs-$x kivscan -m sysfs -$x
done
for x in x xxx; do
    check iocf8-$x kivscan -m iocf8 -$x
done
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

# Without a card: every program stops with its own message and status.
cd /share
check nocard-nicflash nicflash bundle.bin
cd /
check nocard-nicdbgd nicdbgd
check nocard-memsweep memsweep
check nocard-ramcheck ramcheck
check nocard-mmiorate mmiorate
check nocard-linkfix linkfix
check nocard-linkfix-d linkfix -d
# linkfix when the kernel's files cannot serve: the window, or a refusal before anything is touched.
check linkfix-nosysfs env KIV_SYSFS_ROOT=/nonexistent linkfix

cut -d' ' -f1 /proc/uptime >/r/uptime-end
cd /r && tar cf /tmp/results.tar . && gzip -9 /tmp/results.tar
echo "==== KIV-RESULTS BEGIN ($n checks) ===="
base64 /tmp/results.tar.gz
echo "==== KIV-RESULTS END ===="
sync
poweroff -f
