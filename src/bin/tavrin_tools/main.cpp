#include "bin/tavrin_tools/run_main.hpp"

#include <cstdio>
#include <cstdlib>

// A build under AddressSanitizer ends through exit(), which runs its leak check.
#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_EXIT_THROUGH_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define TAVRIN_EXIT_THROUGH_EXIT 1
#endif
#endif

int main(int argc, char** argv) {
    const int status = tavrin::cli::run_main(argc, argv);
#if !defined(TAVRIN_EXIT_THROUGH_EXIT)
    // Every report has been written with write(2) and every file, database and child is closed
    // when run_main returns. What exit() would still do is run the static destructors (Asio's
    // services, the locale) and the atexit handlers, which costs a tenth of a short run's time
    // (bench/startup.sh) and changes nothing anyone sees.
    std::fflush(nullptr);
    std::_Exit(status);
#else
    return status;
#endif
}
