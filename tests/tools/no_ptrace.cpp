// A test wrapper: runs a command where ptrace is refused (it fails with EPERM,
// as where the system does not allow tracing), through a seccomp filter that the
// command and all its descendants inherit.
//
//   no_ptrace COMMAND [ARG...]
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: no_ptrace COMMAND [ARG...]\n", stderr);
        return 2;
    }
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr || seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ptrace), 0) != 0 ||
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || seccomp_load(filter) != 0) {
        std::fprintf(stderr, "no_ptrace: cannot install the filter: %s\n", std::strerror(errno));
        return 2;
    }
    seccomp_release(filter);
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "no_ptrace: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
