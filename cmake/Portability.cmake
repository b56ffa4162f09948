# Strict POSIX: the declarations of C++17 and POSIX only, none of glibc's extensions (g++ and
# clang++ define _GNU_SOURCE on their own). The portability_strict_posix test compiles the
# plug-in's own sources so; MX_VORE_STRICT_POSIX builds them so (the libc++ check does).
# libstdc++'s and glibc-built libc++'s <mutex> and <thread> need GNU mode (pthread_mutex_clocklock,
# pthread_cond_clockwait), so the log stand-in and the tools are not held to it.
set(MX_VORE_STRICT_POSIX_FLAGS -U_GNU_SOURCE -D_POSIX_C_SOURCE=200809L)
option(MX_VORE_STRICT_POSIX "Compile the plug-in's own sources in strict POSIX mode" OFF)
