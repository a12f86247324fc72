# Which system interfaces src/common may use. Each Linux fast path is compiled in only when the
# C library declares it; every one has a portable POSIX path beside it, which TAVRIN_PORTABLE=ON
# forces on Linux too (CI builds and tests that configuration so the fallbacks keep working).
# The results become TAVRIN_HAVE_* definitions private to tavrin_common.
include(CheckSymbolExists)
include(CheckCXXSourceCompiles)

option(TAVRIN_PORTABLE "Use the portable POSIX paths even where Linux fast paths exist" OFF)

set(TAVRIN_PLATFORM_DEFINITIONS "")
if(NOT TAVRIN_PORTABLE)
    set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
    check_symbol_exists(getdents64 "dirent.h;unistd.h" TAVRIN_HAVE_GETDENTS64)
    check_symbol_exists(SYS_pidfd_open "sys/syscall.h" TAVRIN_HAVE_PIDFD_OPEN)
    check_symbol_exists(pipe2 "fcntl.h;unistd.h" TAVRIN_HAVE_PIPE2)
    check_symbol_exists(MSG_NOSIGNAL "sys/socket.h" TAVRIN_HAVE_MSG_NOSIGNAL)
    check_symbol_exists(SOCK_CLOEXEC "sys/socket.h" TAVRIN_HAVE_SOCK_CLOEXEC)
    unset(CMAKE_REQUIRED_DEFINITIONS)
    foreach(feature GETDENTS64 PIDFD_OPEN PIPE2 MSG_NOSIGNAL SOCK_CLOEXEC)
        if(TAVRIN_HAVE_${feature})
            list(APPEND TAVRIN_PLATFORM_DEFINITIONS TAVRIN_HAVE_${feature})
        endif()
    endforeach()
endif()

# libm loaded on first use needs the linker's --wrap (GNU ld, gold, lld; not Apple's ld) and a
# libm.so.6 to open (glibc). Elsewhere, and in the portable configuration, libm is linked as usual.
set(TAVRIN_LAZY_LIBM OFF)
if(NOT TAVRIN_PORTABLE AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(CMAKE_REQUIRED_LINK_OPTIONS -Wl,--wrap=tavrin_probe)
    check_cxx_source_compiles([=[
        #include <gnu/libc-version.h>
        extern "C" int __wrap_tavrin_probe() { return 0; }
        extern "C" int tavrin_probe();
        int main() { return tavrin_probe() + (gnu_get_libc_version() == nullptr); }
    ]=] TAVRIN_LINKER_WRAP)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    if(TAVRIN_LINKER_WRAP)
        set(TAVRIN_LAZY_LIBM ON)
    endif()
endif()
