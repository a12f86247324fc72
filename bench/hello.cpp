/*
 * Writes one fixed line through C stdio and returns status 0.
 */
#include <cstdio>

int main() {
    std::fputs("hello\n", stdout);
    return 0;
}
