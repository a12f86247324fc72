#!/bin/sh
# Stand-in for kesmal-dorune-mcp. Records its argv, pid and everything it reads, then answers
# with the bytes of $KESMAL_FAKE_REPLY and stays up until it is killed, as a real server would.
# KESMAL_FAKE_MODE changes the behaviour:
#   answer (default)  read standard input to its end (so the client must close it), then reply
#   interactive       reply line by line: the first line after reading one request, the rest after
#                     reading the second (no end of input needed)
#   exit              exit at once without reading anything
#   hang              never read, never write
#   close-input       close standard input at once, then hang
# KESMAL_FAKE_STDERR_BYTES makes it write that many bytes to standard error before reading;
# KESMAL_FAKE_LINGER=0 makes it exit right after replying.
log=${KESMAL_FAKE_LOG:?KESMAL_FAKE_LOG must name a file prefix}
printf '%s\n' "$0" "$@" >"$log.argv"
echo $$ >"$log.pid"
case ${KESMAL_FAKE_MODE:-answer} in
exit) exit 0 ;;
hang) exec sleep 600 ;;
close-input)
    exec 0<&-
    exec sleep 600
    ;;
esac
if [ -n "${KESMAL_FAKE_STDERR_BYTES:-}" ]; then
    head -c "$KESMAL_FAKE_STDERR_BYTES" /dev/zero | tr '\0' 'e' >&2
fi
if [ "${KESMAL_FAKE_MODE:-answer}" = interactive ]; then
    IFS= read -r first
    printf '%s\n' "$first" >"$log.stdin"
    head -n 1 "$KESMAL_FAKE_REPLY"
    IFS= read -r second
    printf '%s\n' "$second" >>"$log.stdin"
    tail -n +2 "$KESMAL_FAKE_REPLY"
else
    cat >"$log.stdin"
    cat "$KESMAL_FAKE_REPLY"
fi
if [ "${KESMAL_FAKE_LINGER:-1}" = 0 ]; then
    exit 0
fi
exec sleep 600
