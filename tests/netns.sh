#!/bin/sh
# Runs a command inside a fresh network namespace with only loopback up, so that no test can
# reach anything but its own servers, and fixed ports are free for each test.
if [ "$(id -u)" -eq 0 ]; then
    exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' netns "$@"
fi
exec unshare -r --net -- sh -c 'ip link set lo up && exec "$@"' netns "$@"
