// The start-up baseline: a C++ hello-world as a user writes and builds it (`g++ -O2`, the
// compiler's default linking).
#include <iostream>

int main() {
    std::cout << "Hello, world!\n";
    return 0;
}
