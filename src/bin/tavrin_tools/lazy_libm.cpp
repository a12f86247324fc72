// The math library, loaded on the first call of one of its functions.
//
// Only SQL math functions and a few number formats call into libm, yet a program that links it
// loads it on every start: one more shared object to map and relocate, about a tenth of the start
// of a hello-world on a small machine. The executable is linked with `--wrap=NAME` for each libm
// function it calls (the one list, in CMakeLists.txt), which sends every call to the `__wrap_NAME`
// below; the first call opens libm.so.6 and resolves the real function, so results are libm's own.
#include "bin/tavrin_tools/run_main.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

void* open_libm() {
    static void* const handle = [] {
        void* lib = ::dlopen("libm.so.6", RTLD_LAZY | RTLD_LOCAL);
        if (lib == nullptr) {
            const char* why = ::dlerror();
            std::fprintf(stderr,
                         "Error: internal fault: the math library cannot be loaded: %s\n",
                         why != nullptr ? why : "libm.so.6");
            std::_Exit(tavrin::cli::kExitInternalFault);
        }
        return lib;
    }();
    return handle;
}

// Leaves errno as it was: a caller may read it after the real function.
template <typename Function> Function libm_function(const char* name) {
    const int saved_errno = errno;
    void* symbol = ::dlsym(open_libm(), name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "Error: internal fault: libm.so.6 lacks %s\n", name);
        std::_Exit(tavrin::cli::kExitInternalFault);
    }
    errno = saved_errno;
    return reinterpret_cast<Function>(symbol);
}

} // namespace

// NOLINTBEGIN(bugprone-reserved-identifier): the linker's --wrap names these.
#define TAVRIN_LAZY_UNARY(name)                                                                    \
    extern "C" double __wrap_##name(double x) {                                                    \
        static const auto real = libm_function<double (*)(double)>(#name);                         \
        return real(x);                                                                            \
    }
#define TAVRIN_LAZY_BINARY(name)                                                                   \
    extern "C" double __wrap_##name(double x, double y) {                                          \
        static const auto real = libm_function<double (*)(double, double)>(#name);                 \
        return real(x, y);                                                                         \
    }

// The C++ runtime's floating-point std::to_chars switches the rounding mode around its fallback.
#define TAVRIN_LAZY_GET_ROUND(name)                                                                \
    extern "C" int __wrap_##name() {                                                               \
        static const auto real = libm_function<int (*)()>(#name);                                  \
        return real();                                                                             \
    }
#define TAVRIN_LAZY_SET_ROUND(name)                                                                \
    extern "C" int __wrap_##name(int mode) {                                                       \
        static const auto real = libm_function<int (*)(int)>(#name);                               \
        return real(mode);                                                                         \
    }

// One wrapper per entry of TAVRIN_LAZY_LIBM_FUNCTIONS in CMakeLists.txt, which passes the list as
// this macro.
TAVRIN_LAZY_LIBM_FUNCTIONS
// NOLINTEND(bugprone-reserved-identifier)
