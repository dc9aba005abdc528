# The checks of the boots whose kernel is locked down, sourced by the emulated PC's /init (it defines
# check, and $mode):
#   iommu       lockdown=integrity, with QEMU's IOMMU and intel_iommu=on: the cards reach vfio-pci
#   lockdown    lockdown=integrity, no IOMMU: every program refuses, and says why
#   secureboot  UEFI Secure Boot (OVMF, shim, GRUB, the signed kernel), with the IOMMU
# No program is told a method (no KIV_PCI): each chooses as it would on such a server.
mkdir -p /sys/kernel/security
mount -t securityfs securityfs /sys/kernel/security 2>/dev/null
cat /sys/kernel/security/lockdown >/r/lockdown 2>&1
dmesg >/r/dmesg.txt
cat /proc/cmdline >/r/cmdline

# The last part of a link's target, or "none" without a link.
link_name() {
    t=$(readlink "$1")
    echo "${t##*/}" | sed 's/^$/none/'
}

# The Vorn cards that kivsim qemu serves, and the IOMMU group of each ("none" without one).
for d in /sys/bus/pci/devices/*; do
    if [ "$(cat $d/vendor)" = 0x1e5a ]; then echo "${d##*/}"; fi
done >/r/cards
for c in $(cat /r/cards); do
    echo "$c $(link_name /sys/bus/pci/devices/$c/iommu_group)"
done >/r/groups

# The vfio modules, copied signed from the kernel's package: a locked-down kernel loads no other.
for m in $(cat /lib/vfio/order); do
    insmod /lib/vfio/$m.ko 2>>/r/modules.err
    echo "$m $?"
done >/r/modules

# The bus scan reads configuration space through the kernel's files, which lockdown leaves readable.
check lspci-xxxx lspci -nxxxx
check kivscan-xxxx kivscan -xxxx
check sysfs-xxxx kivscan -m sysfs -xxxx

# What the kernel itself does with a card: vfio-pci takes it by driver_override and drivers_probe, its
# group's node appears, and unbinding gives it back driverless.
bind_check() {
    c=$1 d=/sys/bus/pci/devices/$1
    g=$(link_name $d/iommu_group)
    echo vfio-pci >$d/driver_override
    echo $c >/sys/bus/pci/drivers_probe
    node=absent
    [ -c /dev/vfio/$g ] && node=present
    echo "$c bound $(link_name $d/driver) /dev/vfio/$g $node"
    [ -e $d/driver ] && echo $c >$d/driver/unbind
    echo >$d/driver_override
    echo "$c unbound $(link_name $d/driver) override $(cat $d/driver_override)"
}
# Which driver holds each card, and its driver_override.
drivers() {
    for c in $(cat /r/cards); do
        echo "$c $(link_name /sys/bus/pci/devices/$c/driver) override $(cat /sys/bus/pci/devices/$c/driver_override)"
    done
}

cd /cards
case $mode in
iommu | secureboot)
    for c in $(cat /r/cards); do bind_check $c; done >/r/bind 2>&1
    ls /dev/vfio >/r/dev-vfio 2>&1
    # Why the method was chosen, and a method that lockdown refuses naming the one that works.
    check verbose-kivscan env KIV_VERBOSE=1 kivscan -x
    check refuse-kivscan-iocf8 kivscan -m iocf8 -x
    check refuse-query-sysfs env KIV_PCI=sysfs nicflash --query
    # The upgrade sequence, as on the simulator; under Secure Boot through its first verify.
    seq=/cards/sequence
    [ "$mode" = secureboot ] && seq=/cards/sequence-short
    while read -r name cmd; do
        # shellcheck disable=SC2086
        check card-$name $cmd </dev/null
    done <$seq
    if [ "$mode" = iommu ]; then
        check card-memsweep memsweep --range 0x110000,0x2000
        check card-ramcheck ramcheck
        check card-mmiorate mmiorate -N 16 -l 256
        cd /
        debug_session
        # A run killed while it holds the cards leaves them bound to vfio-pci, with its record in the lock
        # directory; the next program gives them back first, and again when it ends.
        nicdbgd -l 127.0.0.1 -p 3001 >/r/killed-nicdbgd.out 2>/r/killed-nicdbgd.err &
        dbg=$!
        i=0
        while [ $i -lt 30 ] && ! grep -q Listening /r/killed-nicdbgd.err 2>/dev/null && kill -0 $dbg 2>/dev/null; do
            sleep 1
            i=$((i + 1))
        done
        kill -9 $dbg 2>/dev/null
        wait $dbg
        drivers >/r/drivers-killed 2>&1
        cd /cards
        check card-query-killed nicflash --query --json
        cd /
    fi
    # Each program gave the cards back as it found them: driverless.
    drivers >/r/drivers-after 2>&1
    ;;
lockdown)
    # Without an IOMMU every program refuses, and names lockdown; no EEPROM byte changes.
    check refuse-kivscan-iocf8 kivscan -m iocf8 -x
    check refuse-kivscan-mm env KIV_PCI=mm kivscan -x
    while read -r name cmd; do
        # shellcheck disable=SC2086
        check card-$name $cmd </dev/null
    done </cards/sequence
    for m in sysfs iocf8 mm; do
        check refuse-query-$m env KIV_PCI=$m nicflash --query
    done
    check refuse-memsweep memsweep --range 0x110000,0x2000
    check refuse-ramcheck ramcheck
    check refuse-mmiorate mmiorate -N 16 -l 256
    # linkfix refuses the q35 chipset, which it identifies by reading, before it needs an access that
    # lockdown refuses.
    check linkfix linkfix
    check refuse-nicdbgd timeout 30 nicdbgd -l 127.0.0.1 -p 3000
    drivers >/r/drivers-after 2>&1
    ;;
esac
cd /
