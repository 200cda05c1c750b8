// SPDX-License-Identifier: MIT
// A test wrapper: runs a command where the ways procscope follows a run are
// refused, as on a system that does not allow them, through a seccomp filter
// that the command and all its descendants inherit: ptrace fails with EPERM,
// and with --connector so does opening a netlink socket (the kernel's
// process-event connector).
//
//   refuse [--connector] COMMAND [ARG...]
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    int first = 1;
    const bool connector = argc > 1 && std::strcmp(argv[1], "--connector") == 0;
    if (connector)
        ++first;
    if (argc <= first) {
        std::fputs("usage: refuse [--connector] COMMAND [ARG...]\n", stderr);
        return 2;
    }
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    bool ok = filter != nullptr && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ptrace), 0) == 0;
    if (ok && connector)
        ok = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_EQ, AF_NETLINK)) == 0;
    if (!ok || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || seccomp_load(filter) != 0) {
        std::fprintf(stderr, "refuse: cannot install the filter: %s\n", std::strerror(errno));
        return 2;
    }
    seccomp_release(filter);
    execvp(argv[first], argv + first);
    std::fprintf(stderr, "refuse: cannot run %s: %s\n", argv[first], std::strerror(errno));
    return 127;
}
