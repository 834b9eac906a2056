#!/bin/sh
# Runs a command with its own view of the fixed system paths the agent uses:
#
#   unshare -m --propagation private system_root.sh ROOT LAUNCHCTL -- COMMAND [ARG...]
#
# ROOT, a folder of the calling test, becomes the file-system root. It shows
# the machine's /usr, /etc, /dev, /proc and /tmp (where the tests keep their
# files), a /Library folder that really lives in ROOT, and /bin/launchctl:
# the machine's /usr/bin seen through an overlay whose only addition is
# the stand-in LAUNCHCTL. The mounts vanish with the namespace; nothing
# outside ROOT is created or changed.
set -eu
root=$1
standin=$2
shift 3
for d in tmp usr etc dev proc; do
  mkdir -p "$root/$d"
  mount --rbind "/$d" "$root/$d"
done
# /bin, /lib and friends are links into /usr on this system.
for l in bin lib lib32 lib64 sbin; do
  if [ -L "/$l" ] && [ ! -L "$root/$l" ]; then ln -s "$(readlink "/$l")" "$root/$l"; fi
done
mkdir -p "$root/Library" "$root/.launchctl/upper" "$root/.launchctl/work"
cp "$standin" "$root/.launchctl/upper/launchctl"
mount -t overlay overlay \
  -o "lowerdir=/usr/bin,upperdir=$root/.launchctl/upper,workdir=$root/.launchctl/work" "$root/usr/bin"
exec chroot "$root" "$@"
