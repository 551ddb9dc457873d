#!/bin/sh
# The strip that CPack runs on the packaged programs (scripts/package.sh sets CMAKE_STRIP to
# it). As Debian's dh_strip does, it also removes the .comment and .note sections, which hold
# only the names and versions of the compilers that built the parts.
exec strip --remove-section=.comment --remove-section=.note "$@"
